#pragma once
// TViewSessionSeam: everything a view needs to know of a session beyond the
// session base: its kind, its stores, its counter's modes and flags, its
// copy partner, its sensor device and values. The one way views reach the
// counter and sensor sessions; views never take a session's lock themselves.
// The default reads a counter's facts from its published snapshot
// (TSessionItem::Snapshot), never the session's fields, and, for other
// sessions, the kind of their data store; tests replace it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sessions/channel_data.h"

namespace qmx {

class TSessionItem;
class TQMB_DataManagement;
class THMV_DataManagement;
class TQMX_SensorDM;
class TQMX_BaseSensorDevice;

// The newest values of a sensor session, read in one locked call.
class TSensorTableData {
 public:
  virtual ~TSensorTableData() = default;
  virtual int32_t ChannelCount() const = 0;
  virtual std::vector<double> LastValues() const = 0;  // one value per channel; empty: none
  virtual std::string UnitText(int32_t channel) const = 0;
};

class TViewSessionSeam {
 public:
  virtual ~TViewSessionSeam() = default;

  // ---- Kind and stores
  // Session type 0 (a counter connection, also its copy session).
  virtual bool IsCounterSession(const TSessionItem& s) const;
  virtual bool IsSensorSession(const TSessionItem& s) const;
  // A counter by its class or, for other sessions, by its counter stores.
  virtual bool IsCounter(const TSessionItem& s) const;
  // A sensor by its class or, for other sessions, by its sensor store.
  virtual bool IsSensor(const TSessionItem& s) const;
  virtual TQMB_DataManagement* QmbStore(const TSessionItem& s) const;
  virtual THMV_DataManagement* HmvStore(const TSessionItem& s) const;
  virtual TQMX_SensorDM* SensorStore(const TSessionItem& s) const;
  // The session that carries the other part of the same device; none by default.
  virtual TSessionItem* CopyPartner(const TSessionItem& s) const;

  // ---- Counter facts (from the session's snapshot)
  // The counter delivers HMV data only / QMB data only.
  virtual bool HmvOnly(const TSessionItem& s) const;
  virtual bool QmbOnly(const TSessionItem& s) const;
  virtual bool IsAverageMode(const TSessionItem& s) const;
  virtual bool HasPhaseDifferenceValues(const TSessionItem& s) const;
  virtual bool HasFrequencyValues(const TSessionItem& s) const;
  virtual bool HasHmvDifferenceValues(const TSessionItem& s) const;
  virtual bool HasPhaseValues(const TSessionItem& s) const;
  // Linear combination n (1, 2) of a counter is active.
  virtual bool LinCombActive(const TSessionItem& s, int32_t n) const;
  bool HasLinearCombinations(const TSessionItem& s) const { return LinCombActive(s, 1) || LinCombActive(s, 2); }
  // The QHR item of a channel is enabled.
  virtual bool QhrEnabled(const TSessionItem& s, int32_t channel) const;
  // The time text of the counter's last report ("" without).
  virtual std::string LastSecondsText(const TSessionItem& s) const;
  // The device's user id (255: none) and its number of digital-input cards.
  virtual uint8_t DeviceUserId(const TSessionItem& s) const;
  virtual int32_t WioCardCount(const TSessionItem& s) const;

  // ---- Records
  // Linear-combination record (2 entries); none for other sessions.
  virtual std::optional<TZT_ChannelData> LinCombData(const TSessionItem& s) const;
  // HMV channel record (real or virtual); the session's own records for other sessions.
  virtual std::optional<TZT_ChannelData> HmvChannelData(const TSessionItem& s, bool isVirtual = false) const;
  // Description of the HMV virtual channels; the session's virtual description for other sessions.
  virtual std::string HmvVirtualDescription(const TSessionItem& s) const;

  // ---- Sensors and intervals
  virtual std::shared_ptr<TQMX_BaseSensorDevice> SensorDevice(const TSessionItem& s) const;
  // The sensor values of a sensor session (nullptr for other sessions).
  virtual std::shared_ptr<TSensorTableData> SensorData(const TSessionItem& s) const;
  // Measuring interval in ms (sensor sessions: their device's).
  virtual int32_t IntervalMs(const TSessionItem& s) const;
};

// The seam in use (never null); nullptr restores the default.
TViewSessionSeam& ViewSessionSeam();
void SetViewSessionSeam(TViewSessionSeam* seam);

}  // namespace qmx
