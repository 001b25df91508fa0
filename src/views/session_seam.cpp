/*
 * Answers the questions views ask about a session by first finding out its class. A counter class
 * answers mostly from its snapshot, a sensor class from its store and device, and a session of
 * neither class is judged by the type of its Datamanager and the mode in that store's header.
 * Views get the object through ViewSessionSeam, which returns the installed replacement or else
 * the default. The methods are virtual and call each other, so a replacement that overrides a
 * store method also changes the answers built on it.
 */
#include "views/session_seam.h"

#include <initializer_list>
#include <mutex>

#include "sessions/hmv_data.h"
#include "sessions/qmb_data.h"
#include "sessions/sensor_data.h"
#include "sessions/sensor_session.h"
#include "sessions/session_item.h"
#include "sessions/zt_session.h"
#include "transports/sensor_device.h"

namespace qmx {

namespace {

TZTSessionItem* Counter(const TSessionItem& s) { return dynamic_cast<TZTSessionItem*>(const_cast<TSessionItem*>(&s)); }
// The const is removed because TSessionSensorTable keeps a non-const reference.
TSensorSessionItem* Sensor(const TSessionItem& s) {
  return dynamic_cast<TSensorSessionItem*>(const_cast<TSessionItem*>(&s));
}

// Mode of a plain session's counter store header, for sessions that are no
// counter session class (their store is all a view knows).
bool StoreMode(const TSessionItem& s, std::initializer_list<int32_t> modes) {
  const auto* q = dynamic_cast<const TQMB_DataManagement*>(s.Datamanager.get());
  if (q == nullptr) return false;
  const TZTHeader h = q->GetHeader();
  // A header without a valid mode matches nothing, so each mode question is then answered with
  // false. With mode 3, the list {1, 3, 5} gives true and {0, 1, 6} gives false.
  if (!h.ModeValid) return false;
  for (int32_t m : modes)
    if (h.Mode == m) return true;
  return false;
}

// The sensor values of a sensor session: its store and, for units, its current device.
class TSessionSensorTable : public TSensorTableData {
 public:
  // Keeps a reference and no copy, so the session must outlive this object. Store and device are
  // looked up again on each call; a missing one gives 0 channels, no values or an empty unit.
  explicit TSessionSensorTable(TSensorSessionItem& s) : session_(s) {}
  int32_t ChannelCount() const override {
    const TQMX_SensorDM* dm = session_.SensorDM();
    return dm != nullptr ? dm->GetChannelCount() : 0;
  }
  std::vector<double> LastValues() const override {
    std::vector<double> v;
    if (TQMX_SensorDM* dm = session_.SensorDM()) dm->GetActualValues(v);
    return v;
  }
  std::string UnitText(int32_t channel) const override {
    const std::shared_ptr<TQMX_BaseSensorDevice> d = session_.GetDevice();
    return d != nullptr ? d->GetChannelUnit(channel) : std::string();
  }

 private:
  TSensorSessionItem& session_;
};

TViewSessionSeam g_defaultSeam;
TViewSessionSeam* g_seam = nullptr;

}  // namespace

// Goes by the number in SessionType alone, while IsCounter goes by class and stores. A negative
// type is neither counter nor sensor.
bool TViewSessionSeam::IsCounterSession(const TSessionItem& s) const { return s.SessionType == 0; }
bool TViewSessionSeam::IsSensorSession(const TSessionItem& s) const { return s.SessionType > 0; }

// The sensor class is ruled out before the stores are asked, so class outranks store; IsSensor
// does the same the other way round.
bool TViewSessionSeam::IsCounter(const TSessionItem& s) const {
  if (Counter(s) != nullptr) return true;
  if (Sensor(s) != nullptr) return false;
  return QmbStore(s) != nullptr || HmvStore(s) != nullptr;
}

bool TViewSessionSeam::IsSensor(const TSessionItem& s) const {
  return Sensor(s) != nullptr || (Counter(s) == nullptr && SensorStore(s) != nullptr);
}

TQMB_DataManagement* TViewSessionSeam::QmbStore(const TSessionItem& s) const {
  // For a counter class this answer is final, even if null: Datamanager is looked at only for
  // other sessions. The caller gets a bare pointer and no ownership.
  if (const TZTSessionItem* z = Counter(s)) return z->GetQmbStore().get();
  return dynamic_cast<TQMB_DataManagement*>(s.Datamanager.get());
}

THMV_DataManagement* TViewSessionSeam::HmvStore(const TSessionItem& s) const {
  if (const TZTSessionItem* z = Counter(s)) return z->GetHmvStore().get();
  return dynamic_cast<THMV_DataManagement*>(s.Datamanager.get());
}

TQMX_SensorDM* TViewSessionSeam::SensorStore(const TSessionItem& s) const {
  if (const TSensorSessionItem* x = Sensor(s)) return x->SensorDM();
  return dynamic_cast<TQMX_SensorDM*>(s.Datamanager.get());
}

// Leads from the main session to its HMV session only: a copy has no partner here, and neither has
// a session that is its own HMV session.
TSessionItem* TViewSessionSeam::CopyPartner(const TSessionItem& s) const {
  TZTSessionItem* z = Counter(s);
  if (z == nullptr || z->IsCopy) return nullptr;
  return z->GetHmvSession() != z ? z->GetHmvSession() : nullptr;
}

bool TViewSessionSeam::HmvOnly(const TSessionItem& s) const {
  if (Counter(s) != nullptr) return s.Snapshot()->HmvOnly;
  // CopyPartner is null here by default, so its test matters only to a seam that overrides it.
  return IsCounterSession(s) && HmvStore(s) != nullptr && QmbStore(s) == nullptr && CopyPartner(s) == nullptr;
}

bool TViewSessionSeam::QmbOnly(const TSessionItem& s) const {
  if (Counter(s) != nullptr) return s.Snapshot()->QmbOnly;
  return false;
}

bool TViewSessionSeam::IsAverageMode(const TSessionItem& s) const {
  if (Counter(s) != nullptr) return s.Snapshot()->IsAverageMode();
  return StoreMode(s, {1, 3, 5});
}

bool TViewSessionSeam::HasPhaseDifferenceValues(const TSessionItem& s) const {
  if (Counter(s) != nullptr) return s.Snapshot()->HasPhaseDifferenceValues();
  return StoreMode(s, {0, 1, 4, 5, 6});
}

bool TViewSessionSeam::HasFrequencyValues(const TSessionItem& s) const {
  if (Counter(s) != nullptr) return s.Snapshot()->HasFrequencyValues();
  return StoreMode(s, {0, 1, 2, 3, 6});
}

bool TViewSessionSeam::HasHmvDifferenceValues(const TSessionItem& s) const {
  if (const TZTSessionItem* z = Counter(s)) return z->HasHmvDifferenceValues();
  const THMV_DataManagement* h = HmvStore(s);
  return h != nullptr && h->GetChannelCount() > 1;
}

bool TViewSessionSeam::HasPhaseValues(const TSessionItem& s) const {
  if (Counter(s) != nullptr) return s.Snapshot()->HasPhaseValues();
  return StoreMode(s, {0, 1, 6});
}

bool TViewSessionSeam::LinCombActive(const TSessionItem& s, int32_t n) const {
  if (Counter(s) != nullptr) return s.Snapshot()->LinearCombinationActive(n);
  const TQMB_DataManagement* q = QmbStore(s);
  return q != nullptr && q->IsLinCombActive(n);
}

bool TViewSessionSeam::QhrEnabled(const TSessionItem& s, int32_t channel) const {
  // The range is checked before the index is formed: channel 1 reads Items[0], and a channel
  // outside 1 to kQHRChannelCount gives false.
  if (Counter(s) == nullptr || channel < 1 || channel > kQHRChannelCount) return false;
  return s.Snapshot()->QHRSettings.Items[size_t(channel - 1)].Enabled;
}

std::string TViewSessionSeam::LastSecondsText(const TSessionItem& s) const {
  if (Counter(s) != nullptr) return s.Snapshot()->LastSecondsText;
  return {};
}

uint8_t TViewSessionSeam::DeviceUserId(const TSessionItem& s) const {
  if (const TZTSessionItem* z = Counter(s)) return z->DeviceUserIdNow();
  return 255;
}

int32_t TViewSessionSeam::WioCardCount(const TSessionItem& s) const {
  if (Counter(s) != nullptr) return s.Snapshot()->WioCardCount;
  return 0;
}

std::optional<TZT_ChannelData> TViewSessionSeam::LinCombData(const TSessionItem& s) const {
  if (Counter(s) == nullptr) return std::nullopt;
  return s.Snapshot()->LinCombChannels;
}

// Unlike LinCombData this returns a record for each session, since sessions of other classes give
// their own.
std::optional<TZT_ChannelData> TViewSessionSeam::HmvChannelData(const TSessionItem& s, bool isVirtual) const {
  if (Counter(s) != nullptr) {
    const auto snapshot = s.Snapshot();
    return isVirtual ? snapshot->HmvVirtualChannels : snapshot->HmvChannels;
  }
  return isVirtual ? s.VirtualChannels : s.Channels;
}

std::string TViewSessionSeam::HmvVirtualDescription(const TSessionItem& s) const {
  if (Counter(s) != nullptr) return s.Snapshot()->HmvVirtualDescription;
  return s.VirtualDescription;
}

std::shared_ptr<TQMX_BaseSensorDevice> TViewSessionSeam::SensorDevice(const TSessionItem& s) const {
  if (const TSensorSessionItem* x = Sensor(s)) return x->GetDevice();
  return nullptr;
}

// Goes by class alone: a session that merely has a sensor store gets null here, although
// SensorStore finds that store.
std::shared_ptr<TSensorTableData> TViewSessionSeam::SensorData(const TSessionItem& s) const {
  TSensorSessionItem* x = Sensor(s);
  if (x == nullptr) return nullptr;
  return std::make_shared<TSessionSensorTable>(*x);
}

int32_t TViewSessionSeam::IntervalMs(const TSessionItem& s) const { return s.GetInterval(); }

TViewSessionSeam& ViewSessionSeam() { return g_seam != nullptr ? *g_seam : g_defaultSeam; }
// The caller keeps ownership and must restore the default before destroying the installed seam.
void SetViewSessionSeam(TViewSessionSeam* seam) { g_seam = seam; }

}  // namespace qmx
