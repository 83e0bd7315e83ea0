// A record's bytes: typed, nested values as MaxMind DB's data model has
// them, each value a tag byte and its payload.
//
//   tag = type << 4 | n
//   map, array, string, bytes: n < 12 is the count; 12, 13 and 14 say that
//     it follows in 1, 2 or 4 bytes, little-endian. A map's or an array's
//     count is followed by its body's size (LEB128), so that a value is
//     passed over without a walk of it; a map's body is its keys (strings,
//     or pointers to strings) each before its value.
//   uint16, uint32, uint64, uint128, int32: n bytes of the number,
//     little-endian, the fewest that hold it (an int32's two's complement);
//     a uint128 of 15 or 16 bytes takes 16, which n = 15 says.
//   double, float: 8 or 4 bytes, little-endian; n is 0.
//   boolean: n is the value.
//   pointer: n bytes (1 to 4) of an offset into the pool, where the value
//     lies; a pointer never leads to a pointer.
//
// Each value is written the one way above, so that a record has one
// encoding. A table's records share what repeats among them: a value met in
// more than one place (a country's map, a key) is kept once in the pool,
// and pointers lead to it. The pool is written children first (its
// strings, the most used first, then maps and arrays), so that a pointer
// inside it leads to a value that ends before the value holding the
// pointer: nothing leads back to itself.
//
// Reading trusts nothing: every length is held to the bytes around it, a
// pointer to the pool, and walks that follow pointers are held to a depth
// and to a count of values, so that damaged bytes give an empty answer or a
// FormatError, never a read outside them or a walk without end.
#ifndef QUORVEL_DETAIL_RECORD_FORMAT_H
#define QUORVEL_DETAIL_RECORD_FORMAT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::detail {

enum RecordTag : unsigned {
    kTagMap = 1,
    kTagArray = 2,
    kTagString = 3,
    kTagBytes = 4,
    kTagDouble = 5,
    kTagFloat = 6,
    kTagUint16 = 7,
    kTagUint32 = 8,
    kTagUint64 = 9,
    kTagUint128 = 10,
    kTagInt32 = 11,
    kTagBoolean = 12,
    kTagPointer = 13,
};

// Deeper records, or ones of more values, are refused: GeoIP's are five
// levels and tens of values.
constexpr unsigned kRecordDepthLimit = 64;
constexpr std::size_t kRecordValueLimit = std::size_t{1} << 20;

// How a value begins: its tag's type, its count or n, where its payload
// begins and where the value ends. `ok` is false where the bytes do not
// hold a whole value.
struct RecordHead {
    unsigned type = 0;
    std::uint64_t count = 0;  // entries, elements, bytes; or n
    const unsigned char* payload = nullptr;
    const unsigned char* end = nullptr;
    bool ok = false;
};

inline std::uint64_t loadLittle(const unsigned char* at, unsigned bytes) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value |= std::uint64_t{at[i]} << (8 * i);
    return value;
}

constexpr bool hasCount(unsigned type) {
    return type == kTagMap || type == kTagArray || type == kTagString || type == kTagBytes;
}

// What each tag byte says before its payload is read: whether it is one,
// how many bytes of count follow it, or how many bytes of payload; and
// whether the tag alone gives the payload's size (a short string, a
// number, a pointer), so that a map's keys are read and its values passed
// over without a head's whole reading.
struct RecordTagTable {
    struct Tag {
        bool valid = false;
        std::uint8_t countBytes = 0;  // a counted value's: 0 when the count is n
        std::uint8_t payload = 0;     // any other value's
        bool sized = false;           // the payload is `payload` bytes after the tag
    };
    Tag of[256] = {};
    constexpr RecordTagTable() {
        for (unsigned tag = 0; tag < 256; ++tag) {
            const unsigned type = tag >> 4, n = tag & 15;
            Tag& entry = of[tag];
            if (hasCount(type)) {
                entry.valid = n <= 14;
                entry.countBytes = static_cast<std::uint8_t>(n < 12 ? 0 : n == 12 ? 1 : n == 13 ? 2 : 4);
                if ((type == kTagString || type == kTagBytes) && n < 12) {
                    entry.sized = true;
                    entry.payload = static_cast<std::uint8_t>(n);
                }
                continue;
            }
            switch (type) {
                case kTagDouble:
                    entry = {n == 0, 0, 8};
                    break;
                case kTagFloat:
                    entry = {n == 0, 0, 4};
                    break;
                case kTagUint16:
                    entry = {n <= 2, 0, static_cast<std::uint8_t>(n)};
                    break;
                case kTagUint32:
                case kTagInt32:
                    entry = {n <= 4, 0, static_cast<std::uint8_t>(n)};
                    break;
                case kTagUint64:
                    entry = {n <= 8, 0, static_cast<std::uint8_t>(n)};
                    break;
                case kTagUint128:
                    entry = {true, 0, static_cast<std::uint8_t>(n == 15 ? 16 : n)};
                    break;
                case kTagBoolean:
                    entry = {n <= 1, 0, 0};
                    break;
                case kTagPointer:
                    entry = {n >= 1 && n <= 4, 0, static_cast<std::uint8_t>(n)};
                    break;
                default:
                    break;
            }
            entry.sized = entry.valid;
        }
    }
};
inline constexpr RecordTagTable kRecordTags;

// The value at `at`, within [at, end).
inline RecordHead readHead(const unsigned char* at, const unsigned char* end) {
    RecordHead head;
    if (at >= end) return head;
    const unsigned tag = *at++;
    const RecordTagTable::Tag& info = kRecordTags.of[tag];
    if (!info.valid) return head;
    head.type = tag >> 4;
    std::size_t left = static_cast<std::size_t>(end - at);
    std::uint64_t payloadBytes = info.payload;
    if (hasCount(head.type)) {
        const unsigned countBytes = info.countBytes;
        if (countBytes > left) return head;
        head.count = countBytes == 0 ? (tag & 15) : loadLittle(at, countBytes);
        at += countBytes;
        left -= countBytes;
        payloadBytes = head.count;
        if (head.type == kTagMap || head.type == kTagArray) {
            // The body's size.
            payloadBytes = 0;
            for (unsigned shift = 0;; shift += 7) {
                if (left == 0 || shift > 28) return head;
                const unsigned char byte = *at++;
                --left;
                payloadBytes |= std::uint64_t{byte & 0x7Fu} << shift;
                if ((byte & 0x80) == 0) break;
            }
            // Each entry takes two bytes at least, each element one.
            if (head.count > payloadBytes) return head;
        }
    } else {
        head.count = tag & 15;
    }
    if (payloadBytes > left) return head;
    head.payload = at;
    head.end = at + payloadBytes;
    head.ok = true;
    return head;
}

// Where the value at `at` ends, nullptr where [at, end) does not hold it
// whole: readHead's answer, quicker where the tag gives the size.
inline const unsigned char* valueEnd(const unsigned char* at, const unsigned char* end) {
    if (at < end) {
        const RecordTagTable::Tag& info = kRecordTags.of[*at];
        if (info.sized) return info.payload < static_cast<std::size_t>(end - at) ? at + 1 + info.payload : nullptr;
    }
    const RecordHead head = readHead(at, end);
    return head.ok ? head.end : nullptr;
}

// The string at `at`, followed where it is a pointer into `pool`: a map's
// key. False where the bytes hold no string there.
inline bool keyAt(const unsigned char* at, const unsigned char* end, const unsigned char* pool, std::size_t poolSize,
                  std::string_view& key) {
    if (at >= end) return false;
    if (*at >> 4 == kTagPointer) {
        const RecordTagTable::Tag& info = kRecordTags.of[*at];
        if (!info.valid || info.payload >= static_cast<std::size_t>(end - at)) return false;
        const std::uint64_t offset = loadLittle(at + 1, info.payload);
        if (offset >= poolSize) return false;
        at = pool + offset;
        end = pool + poolSize;
        if (*at >> 4 == kTagPointer) return false;
    }
    const RecordTagTable::Tag& info = kRecordTags.of[*at];
    if (*at >> 4 == kTagString && info.sized) {
        if (info.payload >= static_cast<std::size_t>(end - at)) return false;
        key = std::string_view(reinterpret_cast<const char*>(at + 1), info.payload);
        return true;
    }
    const RecordHead head = readHead(at, end);
    if (!head.ok || head.type != kTagString) return false;
    key = std::string_view(reinterpret_cast<const char*>(head.payload),
                           static_cast<std::size_t>(head.end - head.payload));
    return true;
}

// Writing, the one way each value is written.
inline void appendLittle(std::string& out, std::uint64_t value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}
inline unsigned bytesOf(std::uint64_t value) {
    unsigned bytes = 0;
    while (value != 0) {
        ++bytes;
        value >>= 8;
    }
    return bytes;
}
inline void appendCountTag(std::string& out, unsigned type, std::uint64_t count) {
    if (count < 12) {
        out += static_cast<char>(type << 4 | static_cast<unsigned>(count));
    } else if (count <= 0xFF) {
        out += static_cast<char>(type << 4 | 12);
        appendLittle(out, count, 1);
    } else if (count <= 0xFFFF) {
        out += static_cast<char>(type << 4 | 13);
        appendLittle(out, count, 2);
    } else {
        out += static_cast<char>(type << 4 | 14);
        appendLittle(out, count, 4);
    }
}
inline void appendVarint(std::string& out, std::uint64_t value) {
    do {
        const unsigned char low = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
        out += static_cast<char>(value != 0 ? low | 0x80 : low);
    } while (value != 0);
}
inline void appendText(std::string& out, unsigned type, std::string_view text) {
    appendCountTag(out, type, text.size());
    out.append(text.data(), text.size());
}
inline void appendNumber(std::string& out, unsigned type, std::uint64_t low, std::uint64_t high = 0) {
    unsigned bytes = high != 0 ? 8 + bytesOf(high) : bytesOf(low);
    if (bytes == 15) bytes = 16;
    out += static_cast<char>(type << 4 | (bytes == 16 ? 15 : bytes));
    appendLittle(out, low, bytes < 8 ? bytes : 8);
    if (bytes > 8) appendLittle(out, high, bytes - 8);
}
// A map's or an array's head before its body.
inline void appendContainer(std::string& out, unsigned type, std::uint64_t count, std::string_view body) {
    appendCountTag(out, type, count);
    appendVarint(out, body.size());
    out.append(body.data(), body.size());
}
inline void appendPointer(std::string& out, std::uint64_t offset) {
    const unsigned bytes = offset == 0 ? 1 : bytesOf(offset);
    out += static_cast<char>(kTagPointer << 4 | bytes);
    appendLittle(out, offset, bytes);
}

// The pool and each record's own bytes, from the records written without
// pointers (trusted: the builder's own), in the order given, which the
// caller makes a function of the records alone. A value met in two places
// or more, and longer than a pointer to it, goes to the pool once: first
// the strings, the most used first (the keys every record has), so that
// their pointers take one byte of offset; then maps and arrays, each after
// what it holds.
class RecordPacker {
public:
    explicit RecordPacker(const std::vector<std::string_view>& records) {
        for (const std::string_view record : records) countInside(record);
        placeStrings();
        for (const std::string_view record : records) {
            std::string own;
            packValue(record, own, true);
            roots.push_back(std::move(own));
        }
    }
    std::string pool;
    std::vector<std::string> roots;

private:
    static const unsigned char* bytes(std::string_view text) {
        return reinterpret_cast<const unsigned char*>(text.data());
    }
    static unsigned typeOf(std::string_view value) { return static_cast<unsigned char>(value[0]) >> 4; }
    static std::string_view valueAt(std::string_view text, std::size_t at, std::size_t& next) {
        const RecordHead head = readHead(bytes(text) + at, bytes(text) + text.size());
        next = static_cast<std::size_t>(head.end - bytes(text));
        return text.substr(at, next - at);
    }
    // The values inside a container, in order: keys and values alike.
    template <class Visit>
    static void forEachInside(std::string_view value, Visit visit) {
        const RecordHead head = readHead(bytes(value), bytes(value) + value.size());
        if (head.type != kTagMap && head.type != kTagArray) return;
        const std::size_t items = head.type == kTagMap ? 2 * head.count : head.count;
        std::size_t at = static_cast<std::size_t>(head.payload - bytes(value));
        for (std::size_t i = 0; i < items; ++i) {
            std::size_t next = 0;
            visit(valueAt(value, at, next));
            at = next;
        }
    }
    void countInside(std::string_view value) {
        forEachInside(value, [&](std::string_view inside) {
            ++seen[std::string(inside)];
            countInside(inside);
        });
    }
    static std::size_t pointerBytes(std::size_t offset) { return 1 + (offset == 0 ? 1 : bytesOf(offset)); }
    // The strings used twice or more, the most used first.
    void placeStrings() {
        std::vector<std::pair<std::size_t, std::string_view>> strings;
        for (const auto& [value, count] : seen) {
            if (count >= 2 && value.size() > 2 && typeOf(value) == kTagString) strings.emplace_back(count, value);
        }
        std::sort(strings.begin(), strings.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        for (const auto& [count, value] : strings) {
            if (value.size() <= pointerBytes(pool.size())) continue;  // no shorter as a pointer
            placed.emplace(std::string(value), pool.size());
            pool.append(value.data(), value.size());
        }
    }
    bool shared(std::string_view value) const {
        if (value.size() <= pointerBytes(pool.size())) return false;
        const auto found = seen.find(std::string(value));
        return found != seen.end() && found->second >= 2;
    }
    // The value as kept: a pointer where it is shared (the root excepted),
    // else itself with its insides packed.
    void packValue(std::string_view value, std::string& out, bool root) {
        if (!root) {
            const std::string key(value);
            auto found = placed.find(key);
            if (found == placed.end() && typeOf(value) != kTagString && shared(value)) {
                std::string own;
                packInline(value, own);
                found = placed.emplace(key, pool.size()).first;
                pool += own;
            }
            if (found != placed.end()) {
                appendPointer(out, found->second);
                return;
            }
        }
        packInline(value, out);
    }
    void packInline(std::string_view value, std::string& out) {
        const RecordHead head = readHead(bytes(value), bytes(value) + value.size());
        if (head.type != kTagMap && head.type != kTagArray) {
            out.append(value.data(), value.size());
            return;
        }
        std::string body;
        forEachInside(value, [&](std::string_view inside) { packValue(inside, body, false); });
        appendContainer(out, head.type, head.count, body);
    }

    std::unordered_map<std::string, std::size_t> seen;
    std::unordered_map<std::string, std::size_t> placed;
};

}  // namespace quorvel::detail

#endif
