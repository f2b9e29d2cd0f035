// Information and settings maps of the simulated video library, and its error records.
#include <map>
#include <string>

#include "platform/host/sim_env.h"
#include "platform/host/vdo_internal.h"
#include "platform/vdo.h"

using MapValues = std::map<std::string, guint32>;
// Each VdoMap owns a std::map from key text to value, which is deleted when the map's last
// reference goes. Each key appears at most once.
QUILLFEN_SIM_GOBJECT_WITH_STATE(VdoMap, vdo_map, MapValues)

static bool isMap(VdoMap* map) {
  // Rejects null and every object that is not a VdoMap, so the calls below ignore such arguments
  // instead of touching state.
  return map && G_TYPE_CHECK_INSTANCE_TYPE(map, vdo_map_get_type());
}

extern "C" VdoMap* vdo_map_new(void) {
  return static_cast<VdoMap*>(g_object_new(vdo_map_get_type(), nullptr));
}

extern "C" void vdo_map_set_uint32(VdoMap* map, const gchar* key, guint32 value) {
  // Setting a key that is already present replaces its value.
  if (!isMap(map) || !key) return;
  (*map->state)[key] = value;
}

extern "C" guint32 vdo_map_get_uint32(VdoMap* map, const gchar* key, guint32 def) {
  // Returns def when the map is invalid, the key is null, or the key is absent.
  guint32 value = def;
  quillfen::sim::vdoMapLookup(map, key, &value);
  return value;
}

// The simulated camera has one video input, channel 1.
extern "C" VdoMap* vdo_channel_get_info(VdoChannel*, GError** error) {
  // An injected failure returns null with *error set, before any map is made.
  if (quillfen::sim::injectedVdoFailure("vdo_channel_info", error)) return nullptr;
  VdoMap* info = vdo_map_new();
  vdo_map_set_uint32(info, "input.count", 1);
  return info;
}

namespace quillfen::sim {

GQuark vdoErrorQuark() {
  return g_quark_from_static_string("quillfen-sim-vdo-error");
}

void setVdoError(GError** error, VdoErrorCode code, const std::string& message) {
  g_set_error_literal(error, vdoErrorQuark(), code, message.c_str());
}

bool vdoMapLookup(VdoMap* map, const char* key, guint32* value) {
  if (!isMap(map) || !key) return false;
  auto it = map->state->find(key);
  if (it == map->state->end()) return false;
  *value = it->second;
  return true;
}

bool injectedVdoFailure(const char* call, GError** error) {
  // The error text comes from simFailureText and the code is kVdoErrorInjected.
  if (!simFails(call)) return false;
  setVdoError(error, kVdoErrorInjected, simFailureText(call));
  return true;
}

}  // namespace quillfen::sim
