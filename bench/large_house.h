// The load tool's large-house mode: a generated house of 1,000 devices of
// every kind, in the proportions of a real house, served by the gateway
// simulator to the real tavrel against a real mosquitto. It measures the
// inclusion reports after configuration, the resync after a stream reopen
// with 10% of the states changed, and tavrel's resident memory per device.
#pragma once

namespace tavrel::bench {

// Whether the command line asks for this mode ("--large-house").
bool WantsLargeHouse(int argc, char** argv);

// Runs it and prints the figures (also written to OUT/large_house.md):
//   tavrel_load --large-house [--devices N] [--rounds N] [--out DIR] [--env NAME=VALUE]...
// The exit status: 0 when every run completed, 1 when a part did not start.
int RunLargeHouse(int argc, char** argv);

}  // namespace tavrel::bench
