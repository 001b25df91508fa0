#include "views/graph_ports.h"

#include <initializer_list>

#include "sessions/hmv_data.h"
#include "sessions/qmb_data.h"
#include "sessions/sensor_data.h"
#include "sessions/sensor_session.h"
#include "sessions/session_item.h"
#include "sessions/zt_session.h"

namespace qmx {

namespace {

const TZTSessionItem* Counter(const TSessionItem& s) { return dynamic_cast<const TZTSessionItem*>(&s); }
const TSensorSessionItem* Sensor(const TSessionItem& s) { return dynamic_cast<const TSensorSessionItem*>(&s); }

// Mode of a plain session's counter store header, for sessions that are no
// counter session class (their store is all the view knows).
bool StoreMode(const TSessionItem& s, std::initializer_list<int32_t> modes) {
  const auto* q = dynamic_cast<const TQMB_DataManagement*>(s.Datamanager.get());
  if (q == nullptr) return false;
  const TZTHeader h = q->GetHeader();
  if (!h.ModeValid) return false;
  for (int32_t m : modes)
    if (h.Mode == m) return true;
  return false;
}

TGraphSessionSeam g_defaultSeam;
TGraphSessionSeam* g_seam = nullptr;
TGraphDialogs* g_dialogs = nullptr;

}  // namespace

bool TGraphSessionSeam::IsCounter(const TSessionItem& s) const {
  if (Counter(s) != nullptr) return true;
  if (Sensor(s) != nullptr) return false;
  return QmbStore(s) != nullptr || HmvStore(s) != nullptr;
}

bool TGraphSessionSeam::IsSensor(const TSessionItem& s) const {
  return Sensor(s) != nullptr || (Counter(s) == nullptr && SensorStore(s) != nullptr);
}

TQMB_DataManagement* TGraphSessionSeam::QmbStore(const TSessionItem& s) const {
  if (const auto* c = Counter(s)) return c->QmbStore.get();
  return dynamic_cast<TQMB_DataManagement*>(s.Datamanager.get());
}

THMV_DataManagement* TGraphSessionSeam::HmvStore(const TSessionItem& s) const {
  if (const auto* c = Counter(s)) return c->HmvStore.get();
  return dynamic_cast<THMV_DataManagement*>(s.Datamanager.get());
}

TQMX_SensorDM* TGraphSessionSeam::SensorStore(const TSessionItem& s) const {
  if (const auto* x = Sensor(s)) return x->SensorDM();
  return dynamic_cast<TQMX_SensorDM*>(s.Datamanager.get());
}

std::shared_ptr<TQMX_BaseSensorDevice> TGraphSessionSeam::SensorDevice(const TSessionItem& s) const {
  if (const auto* x = Sensor(s)) return x->GetDevice();
  return nullptr;
}

bool TGraphSessionSeam::HmvOnly(const TSessionItem& s) const {
  if (const auto* c = Counter(s)) return c->HMVOnly;
  return IsCounter(s) && QmbStore(s) == nullptr;
}

bool TGraphSessionSeam::QmbOnly(const TSessionItem& s) const {
  if (const auto* c = Counter(s)) return c->QMBOnly;
  return false;
}

bool TGraphSessionSeam::IsAverageMode(const TSessionItem& s) const {
  if (const auto* c = Counter(s)) return c->IsAverageMode();
  return StoreMode(s, {1, 3, 5});
}

bool TGraphSessionSeam::HasPhaseDifferenceValues(const TSessionItem& s) const {
  if (const auto* c = Counter(s)) return c->HasPhaseDifferenceValues();
  return StoreMode(s, {0, 1, 4, 5, 6});
}

bool TGraphSessionSeam::HasFrequencyValues(const TSessionItem& s) const {
  if (const auto* c = Counter(s)) return c->HasFrequencyValues();
  return StoreMode(s, {0, 1, 2, 3, 6});
}

bool TGraphSessionSeam::HasHmvDifferenceValues(const TSessionItem& s) const {
  if (const auto* c = Counter(s)) return c->HasHmvDifferenceValues();
  const THMV_DataManagement* h = HmvStore(s);
  return h != nullptr && h->GetChannelCount() > 1;
}

bool TGraphSessionSeam::HasPhaseValues(const TSessionItem& s) const {
  if (const auto* c = Counter(s)) return c->HasPhaseValues();
  return StoreMode(s, {0, 1, 6});
}

bool TGraphSessionSeam::LinCombActive(const TSessionItem& s, int32_t n) const {
  if (const auto* c = Counter(s)) return c->IsLinearCombinationActive(n);
  const TQMB_DataManagement* q = QmbStore(s);
  return q != nullptr && q->IsLinCombActive(n);
}

const TZT_ChannelData* TGraphSessionSeam::LinCombData(const TSessionItem& s) const {
  if (const auto* c = Counter(s)) return &c->LinCombChannels;
  return nullptr;
}

const TZT_ChannelData* TGraphSessionSeam::HmvChannelData(const TSessionItem& s) const {
  if (const auto* c = Counter(s)) return &c->HmvChannels;
  return &s.Channels;
}

int32_t TGraphSessionSeam::IntervalMs(const TSessionItem& s) const { return s.GetInterval(); }

TGraphSessionSeam& GraphSessionSeam() { return g_seam != nullptr ? *g_seam : g_defaultSeam; }
void SetGraphSessionSeam(TGraphSessionSeam* seam) { g_seam = seam; }

TGraphDialogs* GraphDialogs() { return g_dialogs; }
void SetGraphDialogs(TGraphDialogs* dialogs) { g_dialogs = dialogs; }

}  // namespace qmx
