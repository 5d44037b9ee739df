/*
 * Renders an mtrrmap::MtrrState as text in a fixed order: IA32_MTRR_DEF_TYPE, IA32_MTRRCAP when
 * known, CR0, the valid variable pairs, the fixed-range registers split into runs of one type, the
 * AMD SYSCFG and TOP_MEM2 lines and the SMRR line, then the effective map from
 * mtrrmap::CompactMap. FormatState, for run results, and FormatDump, for register dumps, both go
 * through FormatStateAs. For a dump whose default type was assumed, FormatStateAs relabels that
 * line and leaves out the fixed registers. The meaning of the registers (validity, masks, the
 * effective map) comes from mtrrmap; these helpers only lay it out.
 */
#include "StateText.h"

#include <fmt/format.h>

#include <algorithm>

namespace cachectl {
namespace {

std::string TypeName(uint64_t Encoding) {
  const mtrrmap::MemoryType Type = mtrrmap::FromEncoding(Encoding);
  // An undefined encoding shows its low byte as a number, e.g. "type 2 (undefined)".
  return Type == mtrrmap::MemoryType::Undefined ? fmt::format("type {} (undefined)", Encoding & 0xFF)
                                                : mtrrmap::ShortName(Type);
}

// What a valid pair governs: its range, or where a mask with holes puts its blocks.
std::string PairRange(const mtrrmap::MtrrState &State, size_t Pair) {
  // Only mask bits within the processor's address width count. A contiguous mask covers one range
  // from the masked base. Otherwise Mask & (~Mask + 1) isolates the lowest set bit as the block
  // size; e.g. a mask ending in ...F0000 gives 64 KiB blocks.
  const uint64_t Mask = State.PhysMask[Pair] & mtrrmap::AddressField(State);
  const uint64_t Begin = State.PhysBase[Pair] & Mask;
  if (const auto Size = mtrrmap::ContiguousSize(State, Mask)) return mtrrmap::FormatRange(Begin, Begin + *Size);
  const uint64_t Block = Mask & (~Mask + 1);
  return fmt::format("mask with holes: blocks of {}, the first {}", mtrrmap::HumanSize(Block),
                     mtrrmap::FormatRange(Begin, Begin + Block));
}

std::string DefTypeLine(const mtrrmap::MtrrState &State) {
  const uint64_t Def = State.DefType;
  // With MTRRs disabled, the default type and the fixed-range enable are left out, since neither
  // has any effect.
  if (!mtrrmap::MtrrsEnabled(State)) {
    return fmt::format("IA32_MTRR_DEF_TYPE {:#x}: MTRRs disabled: all memory is UC\n", Def);
  }
  return fmt::format("IA32_MTRR_DEF_TYPE {:#x}: MTRRs enabled, fixed ranges {}, default {}\n", Def,
                     mtrrmap::FixedRangesInEffect(State) ? "enabled" : "disabled", TypeName(Def));
}

std::string CapLine(const mtrrmap::MtrrState &State) {
  if (!State.Cap) return "";
  const uint64_t Cap = *State.Cap;
  return fmt::format("IA32_MTRRCAP {:#x}: {} variable pairs, fixed ranges {}, WC {}, SMRR {}\n", Cap,
                     Cap & mtrrmap::kCapPairCount, Cap & mtrrmap::kCapFixed ? "yes" : "no",
                     Cap & mtrrmap::kCapWriteCombining ? "yes" : "no", Cap & mtrrmap::kCapSmrr ? "yes" : "no");
}

// The pairs, and whether all are in use (then an OS can add none, e.g. for a driver's WC).
std::string VariableRanges(const mtrrmap::MtrrState &State, bool PairCountKnown) {
  // The shorter of the two lists sets the count. PairCountKnown decides whether "all in use" can
  // claim that the processor has no pair left, or only that the listed pairs are full.
  const size_t Pairs = std::min(State.PhysBase.size(), State.PhysMask.size());
  size_t Valid = 0;
  for (size_t Pair = 0; Pair < Pairs; ++Pair) Valid += mtrrmap::PairValid(State, Pair) ? 1 : 0;
  std::string Out = "variable ranges:\n";
  if (Pairs > 0 && Valid == Pairs) {
    Out = PairCountKnown ? fmt::format("variable ranges: all {} pairs in use, none left for the OS to add (Linux: \"no "
                                       "more MTRRs available\")\n",
                                       Pairs)
                         : fmt::format("variable ranges: the {} listed pairs are all in use (if the processor has {}, "
                                       "none is left for the OS to add)\n",
                                       Pairs, Pairs);
  }
  bool AnyValid = false;
  for (size_t Pair = 0; Pair < Pairs; ++Pair) {
    if (!mtrrmap::PairValid(State, Pair)) continue;
    AnyValid = true;
    // The number shown is the pair's index, so skipped invalid pairs leave gaps in the numbering.
    Out += fmt::format("  {:>2} base {:#011x} mask {:#011x}  {} {}\n", Pair, State.PhysBase[Pair], State.PhysMask[Pair],
                       TypeName(State.PhysBase[Pair]), PairRange(State, Pair));
  }
  if (!AnyValid) Out += "  (none valid)\n";
  return Out;
}

// Register Index's sub-ranges, neighbours of equal type together: "[a, b) 64 KiB WB, [b, c) ...".
std::string FixedSubRanges(const mtrrmap::MtrrState &State, size_t Index) {
  // Walks the whole fixed area below kFixedLimit one field at a time and keeps only register
  // Index's fields. A run grows while the next field has the same type and begins where the run
  // ended. For example, eight adjacent 64 KiB fields all holding 6 print as one 512 KiB WB range.
  std::string Out;
  uint64_t RunBegin = 0, RunEnd = 0;
  // 0x100 equals no byte, so the first field always opens a run, and a Flush before any field
  // writes nothing.
  uint64_t RunType = 0x100;  // none yet
  auto Flush = [&] {
    if (RunType <= 0xFF) {
      Out += fmt::format("{}{} {}", Out.empty() ? "" : ", ", mtrrmap::FormatRange(RunBegin, RunEnd), TypeName(RunType));
    }
  };
  for (uint64_t Address = 0; Address < mtrrmap::kFixedLimit;) {
    const mtrrmap::FixedField Field = mtrrmap::FixedFieldAt(Address);
    Address = Field.Begin + Field.Size;
    if (Field.Register != Index) continue;
    // Field selects one byte of the 64-bit register.
    const uint64_t Type = State.Fixed[Index] >> (8 * Field.Field) & 0xFF;
    if (Type != RunType || Field.Begin != RunEnd) {
      Flush();
      RunBegin = Field.Begin;
      RunType = Type;
    }
    RunEnd = Field.Begin + Field.Size;
  }
  Flush();
  return Out;
}

std::string FixedRanges(const mtrrmap::MtrrState &State) {
  // Without IA32_MTRRCAP, the fixed registers are taken to exist.
  const bool Exist = !State.Cap || (*State.Cap & mtrrmap::kCapFixed) != 0;
  if (!Exist) return "fixed ranges: none (IA32_MTRRCAP)\n";
  std::string Out = mtrrmap::FixedRangesInEffect(State) ? "fixed ranges:\n"
                    : mtrrmap::MtrrsEnabled(State)      ? "fixed ranges (not in effect: FE clear):\n"
                                                        : "fixed ranges (not in effect: MTRRs disabled):\n";
  for (size_t Index = 0; Index < State.Fixed.size(); ++Index) {
    Out += fmt::format("  {:<22} {:#018x}  {}\n", mtrrmap::FixedMsrName(Index), State.Fixed[Index],
                       FixedSubRanges(State, Index));
  }
  return Out;
}

// AMD's SYSCFG and TOP_MEM2, and the memory TOP_MEM2 makes WB by default.
std::string AmdLines(const mtrrmap::MtrrState &State) {
  std::string Out;
  if (State.Syscfg) {
    const uint64_t Syscfg = *State.Syscfg;
    Out += fmt::format("SYSCFG {:#x}: MtrrTom2En {}, MtrrVarDramEn {} (TOP_MEM and the IORRs; no memory type)\n",
                       Syscfg, Syscfg & mtrrmap::kSyscfgMtrrTom2En ? "set" : "clear",
                       Syscfg & mtrrmap::kSyscfgMtrrVarDramEn ? "set" : "clear");
  }
  if (!State.Tom2) return Out;
  const uint64_t End = mtrrmap::Tom2End(State);
  std::string Effect;
  // The checks go in order: MtrrTom2En clear, then MTRRs disabled, then an end of 0, which Tom2End
  // gives at or below 4 GiB. With no SYSCFG known, TOP_MEM2 is treated as enabled.
  if (State.Syscfg && (*State.Syscfg & mtrrmap::kSyscfgMtrrTom2En) == 0) {
    Effect = "not in effect (MtrrTom2En clear)";
  } else if (!mtrrmap::MtrrsEnabled(State)) {
    Effect = "not in effect (MTRRs disabled)";
  } else if (End == 0) {
    Effect = "at or below 4 GiB: governs nothing";
  } else {
    Effect = fmt::format("{} is WB where no variable range matches", mtrrmap::FormatRange(mtrrmap::kFourGiB, End));
  }
  return Out + fmt::format("TOP_MEM2 {:#x}{}: {}\n", *State.Tom2, State.Syscfg ? "" : " (TOM2 line)", Effect);
}

std::string SmrrLine(const mtrrmap::MtrrState &State) {
  if (!State.Smrr) return "";
  const uint64_t Base = State.Smrr->PhysBase, Mask = State.Smrr->PhysMask;
  if ((Mask & mtrrmap::kPhysMaskValid) == 0) return fmt::format("SMRR base {:#x} mask {:#x}: not valid\n", Base, Mask);
  const uint64_t Field = 0xFFFFF000;
  // Only mask bits 12 to 31 are used. The size is their complement plus one page: mask 0xFF800000
  // gives 0x7FF000 + 0x1000 = 8 MiB. A size that is not a power of two means the mask has holes.
  const uint64_t Size = (~Mask & Field) + 0x1000;
  const std::string Range = (Size & (Size - 1)) == 0 ? mtrrmap::FormatRange(Base & Field & Mask, (Base & Field & Mask) + Size)
                                                     : "mask with holes";
  return fmt::format("SMRR base {:#x} mask {:#x}: {} {}, for SMM only (the map below is what other code sees)\n", Base,
                     Mask, TypeName(Base), Range);
}

void AppendCompactMap(std::string &Out, const std::vector<mtrrmap::MapEntry> &Map, const std::string &Indent,
                      bool Relative) {
  // A Repeat entry's Pattern holds offsets within one period and is printed recursively, indented
  // and with "+" offsets; its count is the span divided by Period. A Mixed entry stands for a span
  // the map did not break down.
  for (const mtrrmap::MapEntry &Entry : Map) {
    const std::string Range = Relative ? fmt::format("[+{:#x}, +{:#x}) {}", Entry.Begin, Entry.End,
                                                     mtrrmap::HumanSize(Entry.End - Entry.Begin))
                                       : mtrrmap::FormatRange(Entry.Begin, Entry.End);
    switch (Entry.What) {
      case mtrrmap::MapEntry::Kind::Plain:
        Out += fmt::format("{}{} {}\n", Indent, Range, mtrrmap::ShortName(Entry.Type));
        break;
      case mtrrmap::MapEntry::Kind::Repeat:
        Out += fmt::format("{}{}: every {} ({} times):\n", Indent, Range, mtrrmap::HumanSize(Entry.Period),
                           (Entry.End - Entry.Begin) / Entry.Period);
        AppendCompactMap(Out, Entry.Pattern, Indent + "    ", true);
        break;
      case mtrrmap::MapEntry::Kind::Mixed:
        Out += fmt::format("{}{} several types, not listed (the map lists at most {} entries, within a bound on work)\n", Indent, Range,
                           mtrrmap::kCompactMapLimit);
        break;
    }
  }
}

}  // namespace

std::string FormatCompactMap(const std::vector<mtrrmap::MapEntry> &Map, const std::string &Indent) {
  std::string Out;
  AppendCompactMap(Out, Map, Indent, false);
  return Out;
}

std::string FormatState(const mtrrmap::MtrrState &State, bool HasCr0) {
  // The pair count counts as known only when the state holds IA32_MTRRCAP.
  return FormatStateAs(State, HasCr0, State.Cap.has_value(), "");
}

std::string FormatStateAs(const mtrrmap::MtrrState &State, bool HasCr0, bool PairCountKnown,
                          const std::string &DefTypeAssumed) {
  // For an assumed default type, the text after the register name is reused from DefTypeLine,
  // newline included, so the line reads "taken as MTRRs enabled, ...".
  std::string Out = DefTypeAssumed.empty()
                        ? DefTypeLine(State)
                        : fmt::format("IA32_MTRR_DEF_TYPE {}: taken as {}", DefTypeAssumed,
                                      DefTypeLine(State).substr(std::string("IA32_MTRR_DEF_TYPE ").size()));
  Out += CapLine(State);
  Out += HasCr0 ? fmt::format("CR0 {:#010x}: caching {}\n", State.Cr0,
                              mtrrmap::CachingEnabled(State) ? "enabled" : "disabled (CD set)")
                : "CR0: not in the dump\n";
  Out += VariableRanges(State, PairCountKnown);
  // A dump with an assumed default type has no fixed registers, so they are not decoded.
  Out += DefTypeAssumed.empty() ? FixedRanges(State) : "fixed ranges: not in the dump, taken as off\n";
  Out += AmdLines(State) + SmrrLine(State);
  Out += fmt::format("effective memory map ({}-bit physical addresses):\n", State.AddressBits);
  Out += FormatCompactMap(mtrrmap::CompactMap(State), "  ");
  return Out;
}

std::string FormatDumpNotes(const RegisterDump &Dump) {
  std::string Out;
  // Each missing register is listed with its number and MsrName, and the plural follows the count.
  if (!Dump.Missing.empty()) {
    std::string List;
    for (uint32_t Msr : Dump.Missing) List += fmt::format("{}{:#x} {}", List.empty() ? "" : ", ", Msr, MsrName(Msr));
    Out += fmt::format("warning: the dump lacks {} register{}, read as 0: {}\n", Dump.Missing.size(),
                       Dump.Missing.size() == 1 ? "" : "s", List);
  }
  for (const std::string &Note : Dump.Notes) Out += "note: " + Note + "\n";
  return Out;
}

std::string FormatDump(const RegisterDump &Dump) {
  // The pair count counts as known when the dump says so or when it holds IA32_MTRRCAP.
  return FormatDumpNotes(Dump) +
         FormatStateAs(Dump.State, Dump.HasCr0, Dump.PairCountKnown || Dump.State.Cap.has_value(), Dump.DefTypeAssumed);
}

}  // namespace cachectl
