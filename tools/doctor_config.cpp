/*
 * Decides which repositories each workstation should hold, from a fixed table that the system
 * configuration can override per machine. The configuration comes from the first of three local
 * files that both reads and parses, or else from the hub. parseSystemConfig checks its four map
 * sections through a Decoder that keeps only the first type error, with its dotted path.
 * expectedRepos lower-cases the machine name, takes the table's list, and replaces it only when
 * the configuration loads and gives that machine a non-empty repos list.
 */
#include "tools/doctor_config.h"

#include <array>
#include <filesystem>

#include "core/hub.h"
#include "core/identity.h"
#include "core/json.h"
#include "core/json_fields.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace tools {

namespace {

using core::Json;

// One row of the built-in table; the names are lower case, matching the lower-cased key that
// expectedRepos looks up.
struct MachineRow {
  const char* machine;
  std::vector<std::string> repos;
};

// Workstations of the studio and the repositories each must hold.
const std::array<MachineRow, 5>& machineTable() {
  // Built on the first call as a function-local static and shared afterwards.
  static const std::array<MachineRow, 5> table{{
      {"forge", {"duskmere", "bot", "docs", "pipeline"}},
      {"anvil", {"duskmere", "docs"}},
      {"kiln", {"duskmere", "bot", "docs"}},
      {"vault", {"bot", "docs", "pipeline"}},
      {"loom", {"docs"}},
  }};
  return table;
}

// Records only the first type error, since fail never overwrites an earlier message; each helper
// returns false so that callers stop at once.
struct Decoder {
  std::string error;

  bool fail(const std::string& where, const char* want, const Json& v) {
    if (error.empty()) error = "system config: " + where + " is " + core::jsonTypeName(v) + ", want " + want;
    return false;
  }
  bool str(const Json& obj, const char* key, const std::string& where, std::string& out) {
    if (core::readStringField(obj, key, out)) return true;
    // On failure, the error names where.key and the JSON type of the value found there.
    return fail(where + "." + key, "string", obj[key]);
  }
  bool integer(const Json& v, const std::string& where, long long& out) {
    // A null value leaves out untouched and succeeds, so a null port keeps its default of 0.
    if (v.is_null()) return true;
    if (!v.is_number_integer()) return fail(where, "integer", v);
    out = v.get<long long>();
    return true;
  }
  bool strings(const Json& obj, const char* key, const std::string& where, std::vector<std::string>& out) {
    // An absent or null list leaves out as it was; entries are appended, so out should start
    // empty.
    if (!obj.contains(key) || obj[key].is_null()) return true;
    const Json& v = obj[key];
    if (!v.is_array()) return fail(where + "." + key, "list of strings", v);
    for (const auto& e : v) {
      if (!e.is_string()) return fail(where + "." + key, "list of strings", v);
      out.push_back(e.get<std::string>());
    }
    return true;
  }
  // Calls `each(name, entryObject, where)` for every entry of a map key.
  template <class F>
  bool map(const Json& top, const char* key, F each) {
    if (!top.contains(key) || top[key].is_null()) return true;
    const Json& m = top[key];
    if (!m.is_object()) return fail(key, "object", m);
    for (auto it = m.begin(); it != m.end(); ++it) {
      std::string where = std::string(key) + "." + it.key();
      // A null entry is decoded as an empty object, so its fields keep their defaults instead of
      // failing.
      if (it.value().is_null()) {
        if (!each(it.key(), Json::object(), where)) return false;
        continue;
      }
      if (!it.value().is_object()) return fail(where, "object", it.value());
      if (!each(it.key(), it.value(), where)) return false;
    }
    return true;
  }
};

}  // namespace

std::expected<SystemConfig, std::string> parseSystemConfig(const std::string& text) {
  std::string perr;
  auto top = core::parseJSON(text, &perr);
  // A parse failure returns at once with a prefix; a JSON null document is an empty configuration.
  if (!top) return std::unexpected("system config: " + perr);
  SystemConfig cfg;
  if (top->is_null()) return cfg;
  Decoder d;
  if (!top->is_object()) {
    d.fail("the document", "object", *top);
    return std::unexpected(d.error);
  }
  // The four sections are decoded in order and && stops at the first one that fails, so d.error
  // holds that section's first error.
  bool ok =
      d.map(*top, "ports",
            [&](const std::string& name, const Json& o, const std::string& where) {
              PortConfig p;
              // A present port must be an integer or null; a string such as "80" fails, naming
              // ports.<name>.port.
              if (o.contains("port") && !d.integer(o["port"], where + ".port", p.Port)) return false;
              if (o.contains("range") && !o["range"].is_null()) {
                const Json& r = o["range"];
                // A range must be an array of exactly two entries; a null entry passes integer()
                // without setting v, so it is pushed as 0.
                if (!r.is_array() || r.size() != 2) return d.fail(where + ".range", "two integers", r);
                for (const auto& e : r) {
                  long long v = 0;
                  if (!d.integer(e, where + ".range", v)) return false;
                  p.Range.push_back(v);
                }
              }
              if (!d.str(o, "repo", where, p.Repo) || !d.str(o, "config", where, p.Config)) return false;
              cfg.Ports[name] = p;
              return true;
            }) &&
      d.map(*top, "instances",
            [&](const std::string& name, const Json& o, const std::string& where) {
              InstanceConfig i;
              if (!d.str(o, "url", where, i.URL) || !d.str(o, "type", where, i.Type) ||
                  !d.strings(o, "runs", where, i.Runs))
                return false;
              cfg.Instances[name] = i;
              return true;
            }) &&
      d.map(*top, "machines",
            [&](const std::string& name, const Json& o, const std::string& where) {
              MachineConfig m;
              if (!d.str(o, "user", where, m.User) || !d.str(o, "os", where, m.OS) ||
                  !d.strings(o, "repos", where, m.Repos))
                return false;
              cfg.Machines[name] = m;
              return true;
            }) &&
      d.map(*top, "ci", [&](const std::string& name, const Json& o, const std::string& where) {
        CIConfig c;
        if (!d.str(o, "type", where, c.Type) || !d.str(o, "runner", where, c.Runner) ||
            !d.str(o, "repos", where, c.Repos))
          return false;
        cfg.CI[name] = c;
        return true;
      });
  if (!ok) return std::unexpected(d.error);
  return cfg;
}

std::vector<std::string> systemConfigCandidates(const std::string& exeDir, const std::string& home) {
  const fs::path tail = fs::path("docs") / "system" / "env.system.json";
  return {
      (fs::path(exeDir) / ".." / ".." / ".." / tail).string(),
      (fs::path(home) / "morva-ltd" / tail).string(),
      (fs::path(home) / "Documents" / "morva-ltd" / tail).string(),
  };
}

std::expected<SystemConfig, std::string> loadSystemConfig() {
  std::string exeDir;
  // If the executable path cannot be found, exeDir stays empty and the first candidate is dropped
  // below.
  if (auto exe = platform::executablePath()) exeDir = fs::path(*exe).parent_path().string();
  auto candidates = systemConfigCandidates(exeDir, core::homeDir());
  // Without the executable's folder the first place is unknown, not the current folder.
  if (exeDir.empty()) candidates.erase(candidates.begin());
  for (const auto& path : candidates) {
    auto text = platform::readFile(path);
    // An unreadable or unparsable local file is skipped silently and the next place is tried; only
    // the hub's copy reports a parse error.
    if (!text) continue;
    if (auto cfg = parseSystemConfig(*text)) return cfg;
  }
  // The hub is asked only when no local file parses, with a 5000 ms limit.
  auto res = core::getURL(core::hubURL("/api/v1/system-config"), "", 5000);
  if (!res) return std::unexpected("no local env.system.json and hub unreachable: " + res.error());
  auto cfg = parseSystemConfig(res->body);
  if (!cfg) return std::unexpected("invalid system config from hub: " + cfg.error());
  return cfg;
}

std::string teamFolder() { return (fs::path(core::homeDir()) / "morva-ltd").string(); }

std::vector<std::string> builtinExpectedRepos(const std::string& machine) {
  for (const auto& row : machineTable())
    if (machine == row.machine) return row.repos;
  return {"duskmere", "bot", "docs"};
}

std::vector<std::string> expectedRepos(const std::string& machine) {
  // Lower-casing lets "Forge" match both the table row "forge" and a configuration key "forge";
  // configuration keys written in other cases are not found.
  std::string key = core::toLower(machine);
  auto repos = builtinExpectedRepos(key);
  // The configuration is loaded anew on every call, and a load failure silently keeps the built-in
  // list.
  if (auto cfg = loadSystemConfig()) {
    auto it = cfg->Machines.find(key);
    if (it != cfg->Machines.end() && !it->second.Repos.empty()) repos = it->second.Repos;
  }
  return repos;
}

}  // namespace tools
