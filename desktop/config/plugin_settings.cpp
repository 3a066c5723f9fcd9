// The deep-link and updater settings objects.
#include "desktop/config/plugin_settings.h"

namespace rz {

Json deep_link_settings() {
  Json desktop = Json::object();
  desktop["schemes"] = Json::array({std::string(kDeepLinkScheme)});
  Json mobile_entry = Json::object();
  mobile_entry["appLink"] = false;
  mobile_entry["scheme"] = Json::array({std::string(kDeepLinkScheme)});
  Json out = Json::object();
  // Keys go in as desktop, then mobile; since the object keeps insertion order, swapping these
  // lines changes the output.
  out["desktop"] = std::move(desktop);
  out["mobile"] = Json::array({std::move(mobile_entry)});
  return out;
}

Json updater_settings() {
  Json windows = Json::object();
  windows["installMode"] = "passive";
  Json out = Json::object();
  out["endpoints"] = Json::array({std::string(kUpdateManifestUrl)});
  // The key comes back as a view, so it is copied into a string here.
  out["pubkey"] = std::string(updater_public_key());
  out["requireSignedVersion"] = true;
  out["windows"] = std::move(windows);
  return out;
}

// The result is a map sorted by service name, so the order of these calls doesn't matter; emplace
// would ignore a second entry under the same name.
PluginSettings plugin_settings() {
  PluginSettings settings;
  settings.emplace("deep-link", deep_link_settings());
  settings.emplace("updater", updater_settings());
  return settings;
}

}  // namespace rz
