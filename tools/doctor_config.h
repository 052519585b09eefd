// The studio's system configuration (services, instances, machines, build
// runners) and the repositories each workstation is expected to hold.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

namespace tools {

struct PortConfig {
  long long Port = 0;
  std::vector<long long> Range;  // first and last port of a range
  std::string Repo;
  std::string Config;
};

struct InstanceConfig {
  std::string URL;
  std::string Type;
  std::vector<std::string> Runs;
};

struct MachineConfig {
  std::string User;
  std::string OS;
  std::vector<std::string> Repos;
};

struct CIConfig {
  std::string Type;
  std::string Runner;
  std::string Repos;
};

struct SystemConfig {
  std::map<std::string, PortConfig> Ports;
  std::map<std::string, InstanceConfig> Instances;
  std::map<std::string, MachineConfig> Machines;
  std::map<std::string, CIConfig> CI;
};

// Parses a SystemConfig; unknown keys are ignored, a known key with a value
// of the wrong type is an error that names it.
std::expected<SystemConfig, std::string> parseSystemConfig(const std::string& text);

// The three local places of "docs/system/env.system.json", in the order they
// are tried: three folders above the executable's folder, the team folder,
// and "Documents/morva-ltd" in the home folder.
std::vector<std::string> systemConfigCandidates(const std::string& exeDir, const std::string& home);

// The first local file that reads and parses, else the hub's copy.
std::expected<SystemConfig, std::string> loadSystemConfig();

// The team folder: "morva-ltd" in the home folder.
std::string teamFolder();

// The repositories expected on a machine (lower-cased name) by the built-in
// table; "duskmere", "bot", "docs" for machines it does not name.
std::vector<std::string> builtinExpectedRepos(const std::string& machine);

// The built-in list, replaced by the configuration's non-empty "repos" entry
// for the machine when the configuration loads.
std::vector<std::string> expectedRepos(const std::string& machine);

}  // namespace tools
