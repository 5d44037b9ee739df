// cachectl's machine-readable reports: everything the text shows, with addresses, sizes, register
// values, types and statuses as JSON numbers. The schema is docs/cachectl-report.schema.json;
// kJsonReportVersion changes whenever a field changes meaning or goes away.
#ifndef CACHECTL_JSON_REPORT_H_
#define CACHECTL_JSON_REPORT_H_

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "MtrrMap.h"
#include "RegisterDump.h"
#include "RunReport.h"
#include "Warning.h"

namespace cachectl {

inline constexpr int kJsonReportVersion = 1;

// {"schema": "cachectl-report", "version": kJsonReportVersion, "kind": Kind}: every report starts so.
nlohmann::json ReportHeader(const char *Kind);

// {"type": 6, "type_name": "WB"}; -1 and "undefined" where overlapping ranges leave it undefined.
nlohmann::json TypeToJson(mtrrmap::MemoryType Type);

// The registers, their reading and the effective memory map; a register dump that
// ParseRegisterDump reads back ("msrs", "cr0").
nlohmann::json StateToJson(const mtrrmap::MtrrState &State);

nlohmann::json WarningsToJson(const std::vector<Warning> &Warnings);

// A run ("kind": "run"): the boot, each operation with its call's status (and trace, if shown),
// the state, the notes on registers, the self-test HOB and the warnings.
nlohmann::json RunToJson(const RunReport &Report);

// A decoded dump ("kind": "decode") read from Source, with the registers it lacked and what was
// assumed for them, and its warnings. It reads back as a dump.
nlohmann::json DumpToJson(const RegisterDump &Dump, const std::string &Source = "",
                          const std::vector<Warning> &Warnings = {});

// A report as cachectl prints it, indented, ending with a newline. Names from outside are made
// valid UTF-8 where they enter a report; any other ill-formed text is replaced here likewise, so
// that no report fails to print.
std::string JsonText(const nlohmann::json &Report);

}  // namespace cachectl

#endif  // CACHECTL_JSON_REPORT_H_
