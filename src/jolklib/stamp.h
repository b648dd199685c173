// The stamps an outbound message carries: its creation time ("ctime") and a
// random UUID ("uid"). Pure apart from each thread's own UUID generator.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

namespace tavrel::jolk {

// The "ctime" stamp of a message made at time t in a zone utcOffset ahead of
// UTC: 2020-05-01T10:20:30.12+02:00, milliseconds cut and trailing zeros
// dropped, "Z" for a zero offset. The one-argument form uses the local zone.
std::string FormatCreationTime(std::chrono::system_clock::time_point t, std::chrono::seconds utcOffset);
std::string FormatCreationTime(std::chrono::system_clock::time_point t);
// The same stamp written into a caller's buffer, for messages made without a
// heap allocation of their own; returns its length.
using CreationTimeText = std::array<char, 48>;
std::size_t WriteCreationTime(CreationTimeText& out, std::chrono::system_clock::time_point t,
                              std::chrono::seconds utcOffset);

// A new random (version 4) UUID, 36 lower-case characters. Each thread has
// its own generator, seeded from std::random_device.
std::string NewUUID();
using UUIDText = std::array<char, 36>;
void WriteUUID(UUIDText& out);

}  // namespace tavrel::jolk
