#pragma once
// Random identifiers shared by the room stack (span ids, WebRTC ids).
#include <string>

namespace teleop::util {

// A random version-4 UUID in its 36-character lower-case hyphenated form,
// drawn from OpenSSL's generator. Should the generator fail, the bytes come
// from std::random_device instead: an id must never be all zeros or repeat.
[[nodiscard]] std::string uuid_v4();

}  // namespace teleop::util
