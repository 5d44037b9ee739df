// cachectl's command line: runs cache-setting scenarios through the cache-control module and shows
// what they did to the processor, decodes MTRR dumps into an effective memory map, and compares
// two states.
//
//   cachectl run [SCENARIO.json] [--op OPERATION]... [--on simulator|qemu|kvm] [--cpu family6|family0f|x86-64]
//                [--phys-bits N] [--pairs N] [--rom IMAGE]
//                [--format text|json|mtrr] [--trace] [--svg FILE] [--strict]
//   cachectl decode DUMP [--from auto|json|rdmsr|mtrr|log] [--phys-bits N] [--format text|json|mtrr]
//                [--svg FILE] [--strict]
//   cachectl diff A B [--phys-bits N] [--json]
//
// Exit status: 0 when the run completed (or the dump decoded), 1 when a run did not complete or,
// with --strict, when there is a warning, 2 for bad arguments or input. diff: 0 the same, 1 they
// differ, 2 bad input.
#ifndef CACHECTL_COMMAND_H_
#define CACHECTL_COMMAND_H_

namespace cachectl {

// The whole command: parses argv, reads the files it names, writes the reports to standard output
// and the errors to standard error, and returns the exit status. Apart from main() so that a
// fuzzer can run whole command lines.
int CommandMain(int argc, char **argv);

}  // namespace cachectl

#endif  // CACHECTL_COMMAND_H_
