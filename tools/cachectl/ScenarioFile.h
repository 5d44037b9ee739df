// Reading cache-control scenarios as people write them: JSON files and short operation strings,
// with sizes like "3G" and cache types by name. Every error names what was wrong and where.
#ifndef CACHECTL_SCENARIO_FILE_H_
#define CACHECTL_SCENARIO_FILE_H_

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "InputText.h"
#include "RomRunner.h"

namespace cachectl {

// A cache type: UC, WC, WT, WP, WB (any case), or a number, possibly negative (to try types the
// module must reject).
int32_t ParseCacheType(const std::string &Text);

// "reset", "set:BASE:LENGTH:TYPE" or "msr:NUMBER:VALUE".
romrunner::Operation ParseOperation(const std::string &Text);

// Bytes in hex, with or without spaces between them: "de ad be ef" or "deadbeef".
std::vector<uint8_t> ParseHexBytes(const std::string &Text);

// A boot mode: a number, or "s3" for an S3 resume.
uint32_t ParseBootMode(const std::string &Text);

// A scenario document:
//   {"boot_mode": "s3" | number, "self_test_record": "hex bytes",
//    "operations": ["reset", "set:0:3G:WB", {"set": {"base": 0, "length": "3G", "type": "WB"}},
//                   {"write_msr": {"msr": "0x2ff", "value": "0x806"}}]}
romrunner::Scenario ParseScenario(const nlohmann::json &Document);

// A scenario document as text (JSON).
romrunner::Scenario ParseScenarioText(const std::string &Text);

// Reads and parses a scenario file; errors begin with the file's path.
romrunner::Scenario LoadScenario(const std::string &Path);

}  // namespace cachectl

#endif  // CACHECTL_SCENARIO_FILE_H_
