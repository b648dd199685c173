// The load tool's soak mode: hours of a hub's life pressed into half an
// hour. tavrel runs against a real mosquitto broker and the gateway
// simulator under a steady load (gateway events at 200/s, bus commands at
// 5/s) while the gateway's stream is dropped every 2 minutes, the broker is
// restarted every 5 minutes and tavrel itself is restarted once in the
// middle. Its memory, open files, threads and CPU are sampled every 10 s and
// drawn over time; the run passes when nothing grows, no event is lost
// while the broker is up and every state changed during an outage reaches
// the bus afterwards (docs/reliability.md says exactly how each is judged).
//
//   tavrel_load --soak [MINUTES] [--out DIR] [--plot FILE.png] [--doc FILE.md]
//
// MINUTES defaults to 30. --doc replaces the figures between the markers
// "<!-- soak figures -->" and "<!-- end of soak figures -->" in FILE.md.
// Exit status 0 when every criterion passed, 3 otherwise, 1 when the run
// could not be set up.
#pragma once

namespace tavrel::bench {

// argv[1] is "--soak".
int RunSoak(int argc, char** argv);

}  // namespace tavrel::bench
