// The kept picture of the house: the file's codec and the store that writes
// it, read back at start.
#include "zigbee/picture_store.h"

#include <malloc.h>

#include <unistd.h>

#include <simdjson.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <utility>

#include "utils/file_utils.h"
#include "utils/json_members.h"
#include "utils/json_writer.h"
#include "utils/log.h"

namespace tavrel::zigbee {
namespace {

namespace od = simdjson::ondemand;

// Builds the error for one member that failed to read: "picture:", the member's name and
// simdjson's message, so a log line says which member broke. The codec, the device reader and
// DecodePicture all report through it.
Status fail(std::string_view member, simdjson::error_code e) {
  return Fail("picture: member \"" + std::string(member) + "\": " + simdjson::error_message(e));
}

// How each kind of DevicePicture field is read and written.
struct Codec {
  // A JSON value of another type fails under the member's name and leaves out as it was. The view
  // simdjson hands back points into the parser's buffer, so the text is copied with assign before
  // the parser goes away.
  static Status Read(od::value& v, std::string_view n, std::string& out) {
    std::string_view s;
    if (auto e = v.get_string().get(s)) return fail(n, e);
    out.assign(s);
    return Status::Ok();
  }
  static void Write(JsonWriter& w, std::string_view n, const std::string& v) { w.Member(n, v); }

  // Cleared first so members left in out from an earlier value do not survive into this one; the
  // state-members reader fills it and gets the member name for its own errors.
  static Status Read(od::value& v, std::string_view n, conbee::StateMembers& out) {
    out.clear();
    return conbee::ReadStateMembers(v, n, out);
  }
  // Writes the key itself, then lets the state-members writer emit the value, the counterpart of
  // the Read above.
  static void Write(JsonWriter& w, std::string_view n, const conbee::StateMembers& v) {
    w.Key(n);
    conbee::WriteStateMembers(w, v);
  }

  // JSON null resets out; any other value must be an integer inside int32's range. It is read as
  // int64 first, so 3000000000 fails as NUMBER_OUT_OF_RANGE instead of wrapping, while a fraction
  // or a string already fails get_int64 under the member's name.
  static Status Read(od::value& v, std::string_view n, std::optional<int32_t>& out) {
    bool isNull = false;
    if (auto e = v.is_null().get(isNull)) return fail(n, e);
    if (isNull) {
      out.reset();
      return Status::Ok();
    }
    int64_t i = 0;
    if (auto e = v.get_int64().get(i)) return fail(n, e);
    if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) {
      return fail(n, simdjson::NUMBER_OUT_OF_RANGE);
    }
    out = static_cast<int32_t>(i);
    return Status::Ok();
  }
  // An empty optional is written as null, so Read turns it back into an empty optional rather than
  // into zero.
  static void Write(JsonWriter& w, std::string_view n, const std::optional<int32_t>& v) {
    w.Key(n);
    if (v) {
      w.Int(*v);
    } else {
      w.Null();
    }
  }
};

// Every field of DevicePicture, read and written through this one table: a
// new field is one line here.
const json::Member<DevicePicture> kDeviceMembers[] = {
    json::Field<Codec, &DevicePicture::Type>("type"),
    json::Field<Codec, &DevicePicture::State>("state"),
    json::Field<Codec, &DevicePicture::Config>("config"),
    json::Field<Codec, &DevicePicture::Battery>("battery"),
};

// The name comparison FindMember uses: an exact, case-sensitive match.
bool sameName(std::string_view a, std::string_view b) {
  return a == b;
}

// The fault handler given to ForEachMember: whatever MemberFault it reports, the error carries
// only simdjson's message under "malformed JSON".
Status malformed(json::MemberFault, simdjson::error_code e) {
  return Fail(std::string("picture: malformed JSON: ") + simdjson::error_message(e));
}

// Reads one device object. resource_type and id make its key, names found in the member table fill
// their fields, and other names are skipped, so extra members do not stop a file from loading.
// Fields absent from the object keep DevicePicture's defaults. A key that is already in out is
// overwritten, so the later device wins.
Status readDevice(od::value& v, HousePicture& out) {
  DeviceKey key;
  DevicePicture device;
  if (Status s = json::ForEachMember(
          v,
          [&](std::string_view name, od::value& member) -> Status {
            if (name == "resource_type") return Codec::Read(member, name, key.first);
            if (name == "id") return Codec::Read(member, name, key.second);
            const auto* m = json::FindMember(kDeviceMembers, name, sameName);
            return m == nullptr ? Status::Ok() : m->read(member, m->name, device);
          },
          malformed);
      s.failed()) {
    return s;
  }
  // Checked only after every member has been read, since resource_type and id may come anywhere in
  // the object; an empty string counts as missing.
  if (key.first.empty() || key.second.empty()) return Fail("picture: a device without \"resource_type\" or \"id\"");
  out[std::move(key)] = std::move(device);
  return Status::Ok();
}

// Each element of the array is read in order into the same map, and the first one that fails ends
// the loop. Devices read before it are already in out, but out is DecodePicture's local copy,
// which it only hands over on success.
Status readDevices(od::value& v, HousePicture& out) {
  od::array devices;
  if (auto e = v.get_array().get(devices)) return fail("devices", e);
  for (auto item : devices) {
    od::value device;
    if (auto e = std::move(item).get(device)) return fail("devices", e);
    if (Status s = readDevice(device, out); s.failed()) return s;
  }
  return Status::Ok();
}

}  // namespace

// Writes format_version first, then gateway, then the devices in the map's order, each with its
// two key parts and every field of the member table. With the version first, DecodePicture meets
// it before any device and refuses another layout without reading its devices. If the writer
// recorded a failure, an empty text is returned with it, never half a document.
std::pair<std::string, Status> EncodePicture(const KeptPicture& kept) {
  JsonWriter w;
  w.BeginObject();
  w.Member("format_version", kPictureFormatVersion);
  w.Member("gateway", kept.Gateway);
  w.Key("devices");
  w.BeginArray();
  for (const auto& [key, device] : kept.Picture) {
    w.BeginObject();
    w.Member("resource_type", key.first);
    w.Member("id", key.second);
    for (const auto& m : kDeviceMembers) m.write(w, m.name, device);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  if (w.Failure().failed()) return {std::string(), w.Failure()};
  return {w.Take(), Status::Ok()};
}

// Members may come in any order, and unknown top-level members are ignored. A missing
// format_version fails even when everything else read. Everything goes into a local KeptPicture,
// which is moved into out only at the end, so out stays untouched on any failure.
Status DecodePicture(std::string_view text, KeptPicture& out) {
  od::parser parser;
  // padded_string copies text together with the padding simdjson's parser needs past its end.
  const simdjson::padded_string padded(text);
  od::document doc;
  // A document that cannot even be started is reported as NotAnObject.
  if (auto e = parser.iterate(padded).get(doc)) return malformed(json::MemberFault::NotAnObject, e);
  std::optional<int64_t> version;
  KeptPicture kept;
  Status s = json::ForEachMember(
      doc,
      [&](std::string_view name, od::value& member) -> Status {
        if (name == "format_version") {
          int64_t v = 0;
          if (auto e = member.get_int64().get(v)) return fail(name, e);
          version = v;
          // Whatever follows may be laid out otherwise: not read.
          if (v != kPictureFormatVersion)
            return Fail("picture: format version " + std::to_string(v) + ", not " +
                        std::to_string(kPictureFormatVersion));
          return Status::Ok();
        }
        if (name == "gateway") return Codec::Read(member, name, kept.Gateway);
        if (name == "devices") return readDevices(member, kept.Picture);
        return Status::Ok();
      },
      malformed);
  if (s.failed()) return s;
  if (!version) return Fail("picture: no \"format_version\"");
  // A second value after the object: the file is not what was written.
  const char* rest = nullptr;
  // Once the object has been walked, asking for the current location gives OUT_OF_BOUNDS only when
  // the end of the input has been reached; any other answer means more follows the object.
  if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) {
    return Fail("picture: malformed JSON: more after the object");
  }
  out = std::move(kept);
  return Status::Ok();
}

// For "/etc/x/config.json" this gives "/etc/x/house-picture.json"; a bare file name has an empty
// parent, which gives the relative "house-picture.json".
std::string PicturePathBeside(const std::string& configPath) {
  return (std::filesystem::path(configPath).parent_path() / "house-picture.json").string();
}

// Every member is set before the thread starts, and writer is declared last, so run() only sees
// members that are already made.
PictureStore::PictureStore(std::string path, std::string gateway, std::chrono::milliseconds writeInterval)
    : path(std::move(path)), writeInterval(writeInterval), gateway(std::move(gateway)) {
  writer = std::thread([this] { run(); });
}

// stopping is set under mu, so the writer cannot miss it between its check and its wait. join
// waits for a write in progress to end; no last write is made here.
PictureStore::~PictureStore() {
  {
    std::lock_guard lk(mu);
    stopping = true;
  }
  cv.notify_all();
  writer.join();
}

// mu is held throughout, so no write overlaps the read. An unreadable or undecodable file, or one
// kept for another gateway, gives no picture and is left where it is.
std::optional<HousePicture> PictureStore::Load() {
  std::lock_guard lk(mu);
  if (gateway.empty()) return std::nullopt;
  auto [text, readErr] = utils::ReadWholeFile(path);
  if (readErr.failed()) {
    if (!utils::FileExists(path)) {
      log::Info("<conb-to-jolk> No picture of the house kept yet; the first one is read from the gateway");
    } else {
      log::Warn("<conb-to-jolk> The picture of the house kept is not used: ", readErr.error().text);
    }
    return std::nullopt;
  }
  KeptPicture kept;
  if (Status err = DecodePicture(text, kept); err.failed()) {
    log::Warn("<conb-to-jolk> The picture of the house kept in ", path, " is not used: ", err.error().text);
    return std::nullopt;
  }
  if (kept.Gateway != gateway) {
    log::Warn("<conb-to-jolk> The picture of the house kept in ", path, " is not used: it is of another gateway");
    return std::nullopt;
  }
  log::Info("<conb-to-jolk> Picture of the house kept by the last run read, devices :", kept.Picture.size());
  // The hash is taken over EncodePicture's text, the same thing writeLocked hashes, so the two can
  // be compared whatever the file's own bytes are; an unchanged first write is then skipped.
  if (auto [text, err] = EncodePicture(kept); err.ok()) writtenHash = std::hash<std::string>{}(text);
  return std::move(kept.Picture);
}

// Taken under mu, which writeLocked holds while it calls the source, so the old source is neither
// replaced nor destroyed during a write.
void PictureStore::SetSource(Source next) {
  std::lock_guard lk(mu);
  source = std::move(next);
}

// While changed is already set this costs one atomic exchange and no lock. Notifying under mu
// means the writer is either before its check of changed or already waiting, so the wake-up is not
// lost.
void PictureStore::MarkChanged() {
  // Only the first mark after a write wakes the writer.
  if (changed.exchange(true)) return;
  std::lock_guard lk(mu);
  cv.notify_all();
}

// Ignores the write interval; writeLocked still skips a picture identical to the last one written.
void PictureStore::Flush() {
  std::lock_guard lk(mu);
  if (changed.load()) writeLocked();
}

// Dropping writtenHash makes the next write happen even if the new picture encodes to the same
// text. A file that is already gone (ENOENT) is not a failure, and any other unlink failure is
// only logged. With an empty newGateway, Load and writeLocked do nothing until a gateway is set.
void PictureStore::StartNewFile(std::string newGateway) {
  std::lock_guard lk(mu);
  gateway = std::move(newGateway);
  writtenHash.reset();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::Warn("<conb-to-jolk> The old picture of the house is not removed: ",
              utils::ErrnoError("unlink", path, errno).error().text);
  }
  log::Info("<conb-to-jolk> A new picture of the house is kept from now on");
}

int PictureStore::Writes() const {
  std::lock_guard lk(mu);
  return writes;
}

// Holds mu except while waiting. With nothing changed it sleeps until a mark or the stop. With a
// change pending but the last write less than writeInterval ago, it waits until the due time and
// wakes early only to stop. Example: interval 60 s, last write at t=10 s, change at t=30 s, so the
// file is written at t=70 s. Before the first write, lastWrite is empty and a change is written at
// once.
void PictureStore::run() {
  std::unique_lock lk(mu);
  while (!stopping) {
    if (!changed.load()) {
      cv.wait(lk, [this] { return stopping || changed.load(); });
      continue;
    }
    if (lastWrite) {
      const auto due = *lastWrite + writeInterval;
      if (std::chrono::steady_clock::now() < due) {
        cv.wait_until(lk, due, [this] { return stopping; });
        continue;
      }
    }
    writeLocked();
  }
}

void PictureStore::writeLocked() {
  // Cleared before the picture is taken: a change after this is written next time.
  changed.store(false);
  // With no gateway or no source, or when the source has no picture yet, the mark is consumed and
  // nothing is written until the next MarkChanged.
  if (gateway.empty() || !source) return;
  std::optional<HousePicture> now = source();
  if (!now) return;
  auto [text, encodeErr] = EncodePicture({gateway, *now});
  const std::size_t hash = std::hash<std::string>{}(text);
  // Unchanged (events that repeat a state, a button press) costs the flash nothing.
  if (encodeErr.ok() && writtenHash == hash) return;
  // Set before the attempt, so a failed encode or a failed replace also waits a full interval
  // before it is tried again.
  lastWrite = std::chrono::steady_clock::now();
  Status err = encodeErr.failed() ? encodeErr : utils::ReplaceFile(path, text);
  if (err.failed()) {
    log::Warn("<conb-to-jolk> The picture of the house is not kept: ", err.error().text);
    changed.store(true);  // tried again after the interval
    return;
  }
  ++writes;
  log::Debug("<conb-to-jolk> Picture of the house kept, devices :", now->size(), " , writes :", writes);
  writtenHash = hash;
  now.reset();
  text = {};
  // The copy and its text were as large as the house: hand their memory back.
  malloc_trim(0);
}

}  // namespace tavrel::zigbee
