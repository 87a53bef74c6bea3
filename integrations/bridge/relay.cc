#include "integrations/bridge/relay.h"

#include <re2/re2.h>

#include "lib/base/files.h"
#include "lib/base/strings.h"

namespace vantor::bridge {
namespace {

struct Field {
  const char* key;
  std::string ProviderConf::*member;
};
constexpr Field kFields[] = {
    {"clientId", &ProviderConf::ClientID}, {"clientSecret", &ProviderConf::ClientSecret},
    {"issuer", &ProviderConf::Issuer},     {"teamId", &ProviderConf::TeamID},
    {"keyId", &ProviderConf::KeyID},       {"privateKey", &ProviderConf::PrivateKey},
};

std::optional<ProviderList> asIDList(const json::value& v) {
  if (!v.is_array()) return std::nullopt;
  ProviderList list;
  for (const json::value& id : v.get_array()) {
    if (!id.is_string()) return std::nullopt;
    list[std::string(id.get_string())] = Managed();
  }
  return list;
}

}  // namespace

Result<ProviderList> ReadProviderList(const json::value& v) {
  if (v.is_null()) return ProviderList{};
  if (std::optional<ProviderList> ids = asIDList(v)) return *ids;
  Result<json::Reader> obj = json::Reader::Of(v, "providers");
  if (!obj) return obj.error();
  ProviderList list;
  for (const auto& member : obj->Object()) {
    ProviderConf conf;
    Result<json::Reader> r = json::Reader::Of(member.value(), "provider settings");
    if (!r) return r.error();
    for (const Field& f : kFields) r->Str(f.key, conf.*f.member);
    if (Result<> done = r->Done(); !done) return done.error();
    list[std::string(member.key())] = std::move(conf);
  }
  return list;
}

json::value ProviderListJSON(const ProviderList& list) {
  bool allManaged = true;
  for (const auto& [id, conf] : list) allManaged = allManaged && conf == Managed();
  if (allManaged) {
    json::array ids;
    for (const auto& [id, conf] : list) ids.emplace_back(id);
    return ids;
  }
  json::object out;
  for (const auto& [id, conf] : list) {
    json::object o;
    for (const Field& f : kFields) {
      if (!(conf.*f.member).empty()) o[f.key] = conf.*f.member;
    }
    out[id] = std::move(o);
  }
  return out;
}

Result<std::map<std::string, sdk::Provider>> Providers(const std::string& dir, const ProviderList& list) {
  static const RE2 kID(providerIDPattern, RE2::Quiet);
  std::map<std::string, sdk::Provider> out;
  for (const auto& [id, conf] : list) {
    if (!RE2::FullMatch(id, kID)) return Error("provider id " + Quote(id));
    if (conf.ClientID.empty()) {
      out.emplace(id, sdk::Managed());
      continue;
    }
    std::vector<sdk::ByoOption> options;
    if (!conf.Issuer.empty()) options.push_back(sdk::WithIssuer(conf.Issuer));
    if (!conf.PrivateKey.empty()) {
      std::string path = JoinPath(dir, id + ".p8");
      if (Result<> w = WriteFileInPlace(path, conf.PrivateKey, 0600); !w) return w.error();
      options.push_back(sdk::WithApple(conf.TeamID, conf.KeyID, path));
    }
    out.emplace(id, sdk::BYO(conf.ClientID, conf.ClientSecret, options));
  }
  return out;
}

std::string OwnClientNote(const std::string& relay, const ProviderList& list) {
  std::vector<std::string> ids;
  for (const auto& [id, conf] : list) {
    if (!conf.ClientID.empty()) ids.push_back(id);  // a std::map iterates in ascending order
  }
  if (ids.empty()) return "";
  return Join(ids, ", ") + ": own OAuth client, redirect URI " + relay + "/oauth/cb";
}

}  // namespace vantor::bridge
