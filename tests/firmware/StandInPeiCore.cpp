// A stand-in for a PEI core (and a PEIM) in the test volume: an executable image that links like
// the real ones and, if entered, stops there.
extern "C" void StandInEntry() {
  for (;;) {
  }
}
