// Records: typed, nested values as MaxMind DB's data model has them (map,
// array, UTF-8 string, double, float, unsigned of 16, 32, 64 and 128 bits,
// signed 32, boolean, bytes), what an IpMap of records answers.
//
//   quorvel::RecordValue city = quorvel::RecordValue::fromJson(
//       R"({"country": {"iso_code": "DE"}, "location": {"latitude": 52.5}})");
//   builder.add("192.0.2.0/24", city);
//   auto hit = map.lookup("192.0.2.1");
//   hit->record["country"]["iso_code"].asString();    // "DE"
//   hit->record["location"]["latitude"].asDouble();   // 52.5
//
// RecordValue owns a tree: what a builder takes. Record is a view into a
// table's bytes: a missing key, an index past the end or a value of another
// type gives an empty Record or no answer, never a throw, and every read
// stays inside the table, whatever its bytes.
#ifndef QUORVEL_RECORD_H
#define QUORVEL_RECORD_H

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "quorvel/record.h needs C++17 or later: compile with -std=c++17 or newer"
#else

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detail/record_format.h"
#include "format_error.h"

namespace quorvel {

// Record::type() translates a table's stored tag into one of these, and the RecordValue factories
// set them. The tags written to bytes are separate constants in detail, so this enum's numeric
// order is not part of the encoding.
enum class RecordType : unsigned char {
    none,  // an empty Record: nothing there
    map,
    array,
    string,
    bytes,
    doubleValue,
    floatValue,
    uint16,
    uint32,
    uint64,
    uint128,
    int32,
    boolean,
};

// A record as a tree of values, each of one type.
class RecordValue {
public:
    using Map = std::vector<std::pair<std::string, RecordValue> >;  // in the order given
    using Array = std::vector<RecordValue>;

    // An empty map.
    RecordValue() = default;
    static RecordValue string(std::string text) { return RecordValue(RecordType::string, std::move(text)); }
    static RecordValue bytes(std::string data) { return RecordValue(RecordType::bytes, std::move(data)); }
    static RecordValue ofDouble(double value) { return number(RecordType::doubleValue, 0, value); }
    // The float is kept widened to double, which is exact; encodeRecord narrows it back to the
    // same float.
    static RecordValue ofFloat(float value) { return number(RecordType::floatValue, 0, value); }
    static RecordValue uint16(std::uint16_t value) { return number(RecordType::uint16, value); }
    static RecordValue uint32(std::uint32_t value) { return number(RecordType::uint32, value); }
    static RecordValue uint64(std::uint64_t value) { return number(RecordType::uint64, value); }
    // number() sets the low half alone, so the high half is filled in afterwards; for the other
    // types high_ stays 0.
    static RecordValue uint128(std::uint64_t high, std::uint64_t low) {
        RecordValue value = number(RecordType::uint128, low);
        value.high_ = high;
        return value;
    }
    // The cast goes through uint32 so that the upper half of low_ stays zero: -1 is held as
    // 0x00000000FFFFFFFF, not sign-extended to 64 bits.
    static RecordValue int32(std::int32_t value) {
        return number(RecordType::int32, static_cast<std::uint32_t>(value));
    }
    static RecordValue boolean(bool value) { return number(RecordType::boolean, value ? 1 : 0); }
    // A default RecordValue is already a map, so the type needs no setting. Keys are not compared
    // here: a repeated key is kept and encoded, and Record's lookup by key then answers its first
    // occurrence.
    static RecordValue map(Map entries) {
        RecordValue value;
        value.map_ = std::move(entries);
        return value;
    }
    static RecordValue array(Array elements) {
        RecordValue value(RecordType::array, {});
        value.array_ = std::move(elements);
        return value;
    }
    // JSON text: an object is a map, an array an array, a string a string,
    // true and false booleans; a number with a fraction or an exponent a
    // double, an integer uint32, uint64 or uint128 by its size, a negative
    // one int32. Throws std::invalid_argument naming the byte at fault for
    // anything else (null, a key twice, text after the value, nesting past
    // 64 levels).
    static RecordValue fromJson(std::string_view text);

    // The accessors below don't check the type. Asking for a field that the type does not use
    // gives its default: empty text, 0, no entries or no elements. Callers switch on type() first.
    RecordType type() const { return type_; }
    // A string's or bytes' text.
    const std::string& text() const { return text_; }
    // An integer's bits (int32 as its two's complement), a boolean's 0 or
    // 1; a uint128's low 64 bits, high() the rest.
    std::uint64_t integer() const { return low_; }
    std::uint64_t high() const { return high_; }
    double real() const { return real_; }
    const Map& entries() const { return map_; }
    const Array& elements() const { return array_; }

    // Compares each field, which works because fields unused by a type keep their defaults. The
    // type counts, so uint32 5 differs from uint64 5, and so does the order of a map's entries.
    // Two NaNs are taken as equal, so that a tree holding one equals its own copy.
    friend bool operator==(const RecordValue& a, const RecordValue& b) {
        return a.type_ == b.type_ && a.text_ == b.text_ && a.low_ == b.low_ && a.high_ == b.high_ &&
               (a.real_ == b.real_ || (std::isnan(a.real_) && std::isnan(b.real_))) && a.map_ == b.map_ &&
               a.array_ == b.array_;
    }
    friend bool operator!=(const RecordValue& a, const RecordValue& b) { return !(a == b); }

private:
    // Private, so that values are made through the factories, which set the type together with the
    // fields that belong to it.
    RecordValue(RecordType type, std::string text) : type_(type), text_(std::move(text)) {}
    static RecordValue number(RecordType type, std::uint64_t low, double real = 0) {
        RecordValue value(type, {});
        value.low_ = low;
        value.real_ = real;
        return value;
    }

    // Starting as map is what makes a default RecordValue an empty map rather than a value of type
    // none, which encodeRecord refuses.
    RecordType type_ = RecordType::map;
    std::string text_;
    // Shared by the integer types and boolean; high_ is nonzero for a uint128 alone.
    std::uint64_t low_ = 0, high_ = 0;
    double real_ = 0;
    Map map_;
    Array array_;
};

// Declared ahead because Record names both in its interface, while each holds a Record by value
// and so can be defined only after it.
struct RecordEntry;
class RecordIterator;

// A value in a table's bytes. Copies are cheap: a few pointers.
class Record {
public:
    // Empty.
    Record() = default;

    // Answers none for an empty Record and also for a tag that the switch does not know.
    RecordType type() const;
    bool empty() const { return type() == RecordType::none; }
    explicit operator bool() const { return !empty(); }

    // A map's value for `key`, an array's element; empty where there is none.
    Record operator[](std::string_view key) const;
    Record operator[](std::size_t index) const;
    // Catches a negative index before the cast could turn it into a huge unsigned one.
    Record operator[](int index) const { return index < 0 ? Record() : (*this)[static_cast<std::size_t>(index)]; }
    // A map's entries, an array's elements; 0 for any other value.
    std::size_t size() const;

    // The value, where it is of the type asked for; none otherwise.
    std::optional<std::string_view> asString() const;
    std::optional<std::string_view> asBytes() const;
    std::optional<double> asDouble() const;  // a double or a float
    // Any integer whose value fits.
    std::optional<std::uint64_t> asUint() const;
    std::optional<std::int64_t> asInt() const;
    std::optional<std::pair<std::uint64_t, std::uint64_t> > asUint128() const;  // high, low
    std::optional<bool> asBool() const;

    // A map's entries with their keys, an array's elements with empty keys.
    using Entry = RecordEntry;
    using const_iterator = RecordIterator;
    const_iterator begin() const;
    const_iterator end() const;

    // As JSON: maps as objects, arrays as arrays, strings escaped, bytes as
    // arrays of their numbers, numbers as they are (a non-finite double as
    // null). Throws FormatError where damaged bytes nest past 64 levels or
    // past a million values.
    std::string toJson() const;
    // The tree, with the same limits.
    RecordValue toValue() const;

    // A record's bytes, its pointers leading into `pool`.
    static Record of(std::string_view bytes, std::string_view pool) {
        // A pointer is followed here, at construction. The Record keeps raw pointers into both
        // views and copies nothing, so the memory behind them must outlive it and whatever is read
        // from it.
        return resolved(reinterpret_cast<const unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size(), pool);
    }
    // A plain string, as a table of strings answers one.
    static Record ofString(std::string_view text) {
        Record record;
        // The flag marks text that has no head in front of it. Methods test it before `at` and the
        // head fields, so even an empty text with a null data pointer counts as a string and not
        // as an empty Record.
        record.plain = true;
        record.at = reinterpret_cast<const unsigned char*>(text.data());
        record.stop = record.at + text.size();
        return record;
    }

private:
    // The value at [at, end), followed where it is a pointer.
    static Record resolved(const unsigned char* at, const unsigned char* end, std::string_view pool);
    // The value's head, read once when the Record was made.
    detail::RecordHead head() const {
        // Rebuilt from the cached fields without touching the table's bytes again. It means
        // nothing for a plain string, whose type_ and payload_ are never set, so callers rule that
        // out first.
        detail::RecordHead h;
        h.type = type_;
        h.count = count_;
        h.payload = payload_;
        h.end = stop;
        h.ok = at != nullptr;
        return h;
    }
    // Depth is passed by value and grows with each level; the budget is one counter by reference
    // for the whole walk, siblings included.
    void appendJson(std::string& out, unsigned depth, std::size_t& budget) const;
    RecordValue valueOf(unsigned depth, std::size_t& budget) const;
    std::string_view poolText() const { return std::string_view(reinterpret_cast<const char*>(poolBegin), poolSize); }

    friend class RecordIterator;
    // The first byte of the value's head, or of the text itself for a plain string. Null in an
    // empty Record.
    const unsigned char* at = nullptr;
    const unsigned char* stop = nullptr;  // where the value ends
    // Kept in each Record so that pointers found inside a map or an array can be resolved against
    // the same pool.
    const unsigned char* poolBegin = nullptr;
    std::size_t poolSize = 0;
    // Where the contents start, after the head: the first key of a map, the first element of an
    // array, the characters of a string.
    const unsigned char* payload_ = nullptr;
    // The entries of a map, the elements of an array, or the value itself for a boolean.
    std::uint64_t count_ = 0;
    unsigned char type_ = 0;
    bool plain = false;
};

// The key views the table's bytes rather than owning them. It is empty for an array's elements and
// also where a map's key turns out not to be a string.
struct RecordEntry {
    std::string_view key;
    Record value;
};

// Walks a map or an array in stored order, decoding one entry at a time into `current`. Stepping
// overwrites that entry, so a reference or pointer obtained from the iterator shows the next entry
// after ++; copy the RecordEntry to keep it.
class RecordIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = RecordEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = const RecordEntry*;
    using reference = const RecordEntry&;

    RecordIterator() = default;
    const RecordEntry& operator*() const { return current; }
    const RecordEntry* operator->() const { return &current; }
    RecordIterator& operator++() {
        advance();
        return *this;
    }
    // Compares just the number of entries left, which is enough to tell the end. Iterators over
    // different containers can compare equal, so use it within one container.
    friend bool operator==(const RecordIterator& a, const RecordIterator& b) { return a.left == b.left; }
    friend bool operator!=(const RecordIterator& a, const RecordIterator& b) { return !(a == b); }

private:
    friend class Record;
    void advance();
    // A copy, so the iterator does not depend on the Record it came from staying alive, just on
    // the table's bytes.
    Record container;
    // The first byte not yet read, where the next entry begins.
    const unsigned char* at = nullptr;
    // The entries still to visit, the current one included, so 0 is the end. On the last entry it
    // is 1.
    std::size_t left = 0;
    RecordEntry current;
};

// The encoding of a tree, its checks on the way: the builder's.
namespace detail {

// Appends one value to `out`, recursing into containers. The root has depth 0, and `count` is
// shared by the whole tree, so the limit is on the total and not on each container. Map keys are
// not counted. The checks come before any work on the value, which also bounds the recursion.
inline void encodeRecord(const RecordValue& value, std::string& out, unsigned depth, std::size_t& count) {
    if (depth > kRecordDepthLimit) throw std::invalid_argument("a record nested past 64 levels");
    if (++count > kRecordValueLimit) throw std::invalid_argument("a record of more than 2^20 values");
    switch (value.type()) {
        case RecordType::map: {
            // The contents are encoded into a buffer of their own, because appendContainer takes
            // the finished body and writes the container from it. Nested contents are therefore
            // copied once for each level above them.
            std::string body;
            for (const auto& [key, inside] : value.entries()) {
                appendText(body, kTagString, key);
                encodeRecord(inside, body, depth + 1, count);
            }
            // 0xFFFFFFF is 2^28 - 1, so the largest body accepted is one byte short of 256 MiB.
            if (value.entries().size() > 0xFFFFFFFFu || body.size() > 0xFFFFFFFu)
                throw std::invalid_argument("a map past 256 MiB");
            appendContainer(out, kTagMap, value.entries().size(), body);
            return;
        }
        case RecordType::array: {
            std::string body;
            for (const RecordValue& inside : value.elements()) encodeRecord(inside, body, depth + 1, count);
            if (value.elements().size() > 0xFFFFFFFFu || body.size() > 0xFFFFFFFu)
                throw std::invalid_argument("an array past 256 MiB");
            appendContainer(out, kTagArray, value.elements().size(), body);
            return;
        }
        case RecordType::string:
        case RecordType::bytes:
            if (value.text().size() > 0xFFFFFFFFu) throw std::invalid_argument("a string past 4 GiB");
            appendText(out, value.type() == RecordType::string ? kTagString : kTagBytes, value.text());
            return;
        case RecordType::doubleValue: {
            std::uint64_t bits;
            const double real = value.real();
            // Copies the bit pattern, so NaNs and negative zero keep their bits. It is then
            // appended as an integer in little-endian order, matching loadLittle in
            // Record::asDouble.
            std::memcpy(&bits, &real, 8);
            // The tag sits in the upper four bits of the head byte. The lower four stay zero, as
            // the payload is always 8 bytes.
            out += static_cast<char>(kTagDouble << 4);
            appendLittle(out, bits, 8);
            return;
        }
        case RecordType::floatValue: {
            std::uint32_t bits;
            // Loses nothing: ofFloat put a float there, and widening it to double was exact.
            const float real = static_cast<float>(value.real());
            std::memcpy(&bits, &real, 4);
            out += static_cast<char>(kTagFloat << 4);
            appendLittle(out, bits, 4);
            return;
        }
        case RecordType::uint16:
            return appendNumber(out, kTagUint16, value.integer() & 0xFFFF);
        case RecordType::uint32:
            return appendNumber(out, kTagUint32, value.integer() & 0xFFFFFFFFu);
        case RecordType::uint64:
            return appendNumber(out, kTagUint64, value.integer());
        case RecordType::uint128:
            return appendNumber(out, kTagUint128, value.integer(), value.high());
        case RecordType::int32:
            // A negative value goes out as its 32-bit two's complement; Record::asInt casts it
            // back through uint32 to regain the sign.
            return appendNumber(out, kTagInt32, value.integer() & 0xFFFFFFFFu);
        case RecordType::boolean:
            // The value fits in the lower bits of the head byte and has no payload: true is the
            // tag with a 1 beside it. Record::asBool reads it back from the head's count.
            out += static_cast<char>(kTagBoolean << 4 | (value.integer() != 0 ? 1 : 0));
            return;
        // Listed instead of using a default label, so that a compiler can warn when a new type is
        // added and not handled here.
        case RecordType::none:
            break;
    }
    throw std::invalid_argument("a record value of no type");
}

// The entry point for a whole record: depth and count must start at 0 for the limits to hold for
// the tree.
inline std::string encodeRecord(const RecordValue& value) {
    std::string out;
    std::size_t count = 0;
    encodeRecord(value, out, 0, count);
    return out;
}

// JSON read into a tree.
class JsonReader {
public:
    // A recursive descent over the text with one position, `at`, that each method moves forward.
    // The text is viewed, not copied, so it must outlive the reader. A reader is good for one
    // document, as nothing resets the position.
    explicit JsonReader(std::string_view text) : text(text) {}

    RecordValue document() {
        // read() stops right after the value, so blanks are skipped before testing for the end: "1
        // " is accepted, while "1 2" is refused.
        RecordValue value = read(0);
        blanks();
        if (at != text.size()) fail("text after the value");
        return value;
    }

private:
    // Reports the current position, so a caller that has already read past the fault must move
    // `at` back first, as object() does for a repeated key.
    [[noreturn]] void fail(const std::string& what) const {
        throw std::invalid_argument("JSON at byte " + std::to_string(at) + ": " + what);
    }
    void blanks() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    }
    // Skips blanks before looking, and leaves them skipped even when the character is not there.
    bool take(char c) {
        blanks();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    // Matches at the current position without skipping blanks, and moves only on a match. What
    // follows the word is not looked at: in "truex" the word is taken, and the leftover x then
    // fails in the caller.
    bool word(std::string_view expected) {
        if (text.substr(at, expected.size()) != expected) return false;
        at += expected.size();
        return true;
    }
    // The first character picks the method and is not consumed, so object(), list(), string() and
    // number() all start with `at` on it. Depth is checked before recursing further, which bounds
    // the stack used by nested text.
    RecordValue read(unsigned depth) {
        if (depth > kRecordDepthLimit) fail("nested past 64 levels");
        blanks();
        if (at >= text.size()) fail("no value");
        const char c = text[at];
        if (c == '{') return object(depth);
        if (c == '[') return list(depth);
        if (c == '"') return RecordValue::string(string());
        if (word("true")) return RecordValue::boolean(true);
        if (word("false")) return RecordValue::boolean(false);
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        // Tested just to give null a message of its own; it would be refused by the next line
        // anyway.
        if (text.substr(at, 4) == "null") fail("null, which a record has no type for");
        fail("not a JSON value");
    }
    RecordValue object(unsigned depth) {
        ++at;
        RecordValue::Map entries;
        // The empty object is handled before the loop, because inside it a key is required. That
        // is also why a trailing comma, as in {"a":1,}, is refused.
        if (take('}')) return RecordValue::map(std::move(entries));
        do {
            blanks();
            if (at >= text.size() || text[at] != '"') fail("a key that is not a string");
            const std::size_t keyAt = at;
            std::string key = string();
            for (const auto& entry : entries) {
                if (entry.first == key) {
                    // Back to the key's opening quote, so that the message points at the second
                    // occurrence rather than past it.
                    at = keyAt;
                    fail("the key \"" + key + "\" twice");
                }
            }
            if (!take(':')) fail("no ':' after a key");
            // std::move is just a cast here: the key is moved from when the entry is built, after
            // read() has returned.
            entries.emplace_back(std::move(key), read(depth + 1));
        } while (take(','));
        if (!take('}')) fail("no ',' or '}' in an object");
        return RecordValue::map(std::move(entries));
    }
    RecordValue list(unsigned depth) {
        ++at;
        RecordValue::Array elements;
        // Tested before the loop for the same reason as in object(): after a comma another element
        // is required, so [1,] fails when read() meets the bracket.
        if (take(']')) return RecordValue::array(std::move(elements));
        do {
            elements.push_back(read(depth + 1));
        } while (take(','));
        if (!take(']')) fail("no ',' or ']' in an array");
        return RecordValue::array(std::move(elements));
    }
    // Reads exactly four digits, having checked that they are there. For "00e9" the value goes 0,
    // 0, 14, then 14 * 16 + 9 = 233, which is 0xE9.
    unsigned hex4() {
        if (at + 4 > text.size()) fail("a \\u escape cut short");
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text[at++];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) fail("a \\u escape of no hex digits");
            value = value << 4 | static_cast<unsigned>(digit);
        }
        return value;
    }
    // Writes one code point in one to four bytes: 0xE9 becomes 0xC0 | 3 and 0x80 | 0x29, that is
    // C3 A9. The caller has already combined surrogate pairs and refused lone ones, so no
    // surrogate arrives here and the code is at most 0x10FFFF.
    static void appendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | code >> 6);
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | code >> 12);
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | code >> 18);
            out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    // Returns the decoded text and leaves the position after the closing quote. Used for both keys
    // and values.
    std::string string() {
        ++at;  // the quote
        std::string out;
        for (;;) {
            if (at >= text.size()) fail("a string without its end");
            const char c = text[at++];
            if (c == '"') return out;
            // The cast matters where char is signed: without it the bytes of non-ASCII text would
            // be negative and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) fail("a control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at >= text.size()) fail("a string without its end");
            const char e = text[at++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned code = hex4();
                    if (code >= 0xD800 && code < 0xDC00) {
                        if (!word("\\u")) fail("a high surrogate alone");
                        const unsigned low = hex4();
                        if (low < 0xDC00 || low >= 0xE000) fail("a high surrogate without its low one");
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xDC00 && code < 0xE000) {
                        fail("a low surrogate alone");
                    }
                    appendUtf8(out, code);
                    break;
                }
                default:
                    fail("an unknown escape");
            }
        }
    }
    // Scans the text by JSON's own grammar first and converts it afterwards, as from_chars alone
    // would take forms that JSON does not, such as leading zeros. The scan also decides the type:
    // a fraction or an exponent makes a double, so 1.0 and 1e2 are doubles even though their
    // values are whole.
    RecordValue number() {
        const std::size_t begin = at;
        const bool negative = text[at] == '-';
        if (negative) ++at;
        const std::size_t digitsAt = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == digitsAt) fail("a number without digits");
        // A lone 0 passes, as in 0 or 0.5, while 01 and -01 do not.
        if (text[digitsAt] == '0' && at - digitsAt > 1) fail("a number with a leading zero");
        bool real = false;
        if (at < text.size() && text[at] == '.') {
            real = true;
            ++at;
            const std::size_t fraction = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
            if (at == fraction) fail("a fraction without digits");
        }
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            real = true;
            ++at;
            if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
            const std::size_t exponent = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
            if (at == exponent) fail("an exponent without digits");
        }
        const char* first = text.data() + begin;
        const char* last = text.data() + at;
        if (real) {
            double value = 0;
            // from_chars ignores the locale, so the decimal point is read alike everywhere. A
            // number such as 1e400 sets the error code and is refused rather than becoming
            // infinity.
            const auto read = std::from_chars(first, last, value);
            if (read.ec != std::errc() || read.ptr != last) fail("a number out of a double's range");
            return RecordValue::ofDouble(value);
        }
        if (negative) {
            std::int64_t value = 0;
            const auto read = std::from_chars(first, last, value);
            // Two limits in one test: a number that even 64 bits cannot hold sets the error code,
            // and the rest are compared with -2^31. -2147483648 is still accepted, and -0 becomes
            // int32 0.
            if (read.ec != std::errc() || value < INT32_MIN) fail("a negative integer below -2^31");
            return RecordValue::int32(static_cast<std::int32_t>(value));
        }
        // Up to 2^128 - 1, in four 32-bit limbs, the lowest first: 32-bit
        // targets have no 128-bit integer.
        std::uint64_t limbs[4] = {};
        // Long multiplication: for each digit the whole number is multiplied by ten and the digit
        // added, with the carry passed up the limbs. For 4294967296 the last step has 429496729 *
        // 10 + 6 = 2^32 in the lowest limb, which leaves 0 there and carries 1 into the next. A
        // limb times ten plus the carry stays well within 64 bits.
        for (const char* digit = first; digit != last; ++digit) {
            std::uint64_t carry = static_cast<unsigned>(*digit - '0');
            for (std::uint64_t& limb : limbs) {
                const std::uint64_t wide = limb * 10 + carry;
                limb = wide & 0xFFFFFFFFu;
                carry = wide >> 32;
            }
            // A carry out of the highest limb means that the number needs more than 128 bits.
            if (carry != 0) fail("an integer past 2^128 - 1");
        }
        const std::uint64_t low = limbs[1] << 32 | limbs[0];
        const std::uint64_t high = limbs[3] << 32 | limbs[2];
        // The smallest of the three types that holds the value is chosen: 4294967295 is a uint32,
        // 4294967296 a uint64. uint16 is not used for JSON, so a tree that holds one changes type
        // on a round trip through text.
        if (high != 0) return RecordValue::uint128(high, low);
        if (low > 0xFFFFFFFFu) return RecordValue::uint64(low);
        return RecordValue::uint32(static_cast<std::uint32_t>(low));
    }

    std::string_view text;
    std::size_t at = 0;
};

}  // namespace detail

inline RecordValue RecordValue::fromJson(std::string_view text) { return detail::JsonReader(text).document(); }

// Reads the head at `at` and caches it in the Record. Anything unreadable yields an empty Record
// instead of a throw, and callers such as the iterator and lookups rely on that.
inline Record Record::resolved(const unsigned char* at, const unsigned char* end, std::string_view pool) {
    Record record;
    record.poolBegin = reinterpret_cast<const unsigned char*>(pool.data());
    record.poolSize = pool.size();
    detail::RecordHead head = detail::readHead(at, end);
    if (!head.ok) return Record();
    if (head.type == detail::kTagPointer) {
        // For a pointer, the head's count is the number of bytes that its offset takes, and the
        // offset counts from the start of the pool.
        const std::uint64_t offset = detail::loadLittle(head.payload, static_cast<unsigned>(head.count));
        if (offset >= pool.size()) return Record();
        at = record.poolBegin + offset;
        // The target lies in the pool, so the old limit no longer applies. The pool's end bounds
        // the reading of the head, whose own end then becomes the Record's stop.
        end = record.poolBegin + pool.size();
        head = detail::readHead(at, end);
        // One step is followed and no more: a pointer to a pointer gives an empty Record, so a
        // ring of pointers cannot loop here.
        if (!head.ok || head.type == detail::kTagPointer) return Record();
    }
    record.at = at;
    record.stop = head.end;
    record.payload_ = head.payload;
    record.count_ = head.count;
    record.type_ = static_cast<unsigned char>(head.type);
    return record;
}

inline RecordType Record::type() const {
    if (plain) return RecordType::string;
    if (!at) return RecordType::none;
    switch (head().type) {
        case detail::kTagMap:
            return RecordType::map;
        case detail::kTagArray:
            return RecordType::array;
        case detail::kTagString:
            return RecordType::string;
        case detail::kTagBytes:
            return RecordType::bytes;
        case detail::kTagDouble:
            return RecordType::doubleValue;
        case detail::kTagFloat:
            return RecordType::floatValue;
        case detail::kTagUint16:
            return RecordType::uint16;
        case detail::kTagUint32:
            return RecordType::uint32;
        case detail::kTagUint64:
            return RecordType::uint64;
        case detail::kTagUint128:
            return RecordType::uint128;
        case detail::kTagInt32:
            return RecordType::int32;
        case detail::kTagBoolean:
            return RecordType::boolean;
        // An unknown tag reads as an empty Record, which the typed readers answer with nothing and
        // toJson() and toValue() refuse.
        default:
            return RecordType::none;
    }
}

// The count as the head states it. Where the bytes are damaged, a walk may end sooner, which
// valueOf() detects by comparing the two.
inline std::size_t Record::size() const {
    if (plain || !at) return 0;
    const detail::RecordHead h = head();
    return h.type == detail::kTagMap || h.type == detail::kTagArray ? static_cast<std::size_t>(h.count) : 0;
}

// A default iterator has 0 entries left, which is the state that advance() reaches after the last
// entry.
inline Record::const_iterator Record::end() const { return RecordIterator(); }

inline Record::const_iterator Record::begin() const {
    RecordIterator it;
    if (plain || !at) return it;
    const detail::RecordHead h = head();
    if (h.type != detail::kTagMap && h.type != detail::kTagArray) return it;
    it.container = *this;
    it.at = h.payload;
    // One more than the count, because the advance() below takes one off before it loads the first
    // entry. An empty container thus goes from 1 to 0 and equals end() at once.
    it.left = static_cast<std::size_t>(h.count) + 1;
    it.advance();
    return it;
}

// Loads the next entry into `current`, or ends the walk by leaving `left` at 0. Damaged bytes end
// it early in the same way, so a loop up to end() always finishes.
inline void RecordIterator::advance() {
    if (left == 0) return;
    if (--left == 0) return;
    const unsigned char* const bodyEnd = container.stop;
    const std::string_view pool = container.poolText();
    current = RecordEntry{};
    if (container.head().type == detail::kTagMap) {
        // The head is read in place, apart from resolving the key, because the walk must go on
        // from where the key's own bytes end. A key that is a pointer resolves to text in the
        // pool, whose end says nothing about where the value begins.
        const detail::RecordHead keyHead = detail::readHead(at, bodyEnd);
        if (!keyHead.ok) {
            left = 0;
            return;
        }
        const Record key = Record::resolved(at, bodyEnd, pool);
        // A key that is not a string gives an empty key and does not stop the walk.
        current.key = key.asString().value_or(std::string_view());
        at = keyHead.end;
    }
    const detail::RecordHead valueHead = detail::readHead(at, bodyEnd);
    if (!valueHead.ok) {
        left = 0;
        return;
    }
    // A value whose pointer leads nowhere becomes an empty Record but still counts as an entry;
    // the walk steps over it by the size of its own bytes.
    current.value = Record::resolved(at, bodyEnd, pool);
    at = valueHead.end;
}

// A pass over the map's keys alone, each value passed over by its size
// and followed only for the key asked.
inline Record Record::operator[](std::string_view key) const {
    if (plain || !at || type_ != detail::kTagMap) return Record();
    const unsigned char* entry = payload_;
    for (std::uint64_t i = 0; i < count_; ++i) {
        std::string_view name;
        if (!detail::keyAt(entry, stop, poolBegin, poolSize, name)) return Record();
        // The end of the key's bytes is where its value begins; the end of that value, found
        // below, is the next key. A null from valueEnd ends the search with an empty Record.
        const unsigned char* const value = detail::valueEnd(entry, stop);
        if (value == nullptr) return Record();
        // The first match wins. Only now is a pointer followed, so passing over large values that
        // live in the pool costs no more than skipping their pointers.
        if (name == key) return resolved(value, stop, poolText());
        entry = detail::valueEnd(value, stop);
        if (entry == nullptr) return Record();
    }
    return Record();
}

inline Record Record::operator[](std::size_t index) const {
    if (plain || !at || head().type != detail::kTagArray || index >= size()) return Record();
    // Elements vary in size, so reaching one means stepping over those before it: the cost grows
    // with the index, and a loop over all elements is better written with begin() and end(). The
    // test against end() covers a walk that damaged bytes cut short.
    const_iterator it = begin();
    for (std::size_t i = 0; i < index && it != end(); ++i) ++it;
    return it != end() ? it->value : Record();
}

inline std::optional<std::string_view> Record::asString() const {
    // A plain string has no head, so its text is the whole range from `at` to `stop`; an encoded
    // one starts at the payload. Either way the view points into the table's memory.
    if (plain) return std::string_view(reinterpret_cast<const char*>(at), static_cast<std::size_t>(stop - at));
    if (!at) return std::nullopt;
    const detail::RecordHead h = head();
    if (h.type != detail::kTagString) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(h.payload), static_cast<std::size_t>(h.end - h.payload));
}

inline std::optional<std::string_view> Record::asBytes() const {
    if (plain || !at) return std::nullopt;
    const detail::RecordHead h = head();
    // A string is not answered as bytes, nor bytes as a string, though both are stored the same
    // way apart from the tag.
    if (h.type != detail::kTagBytes) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(h.payload), static_cast<std::size_t>(h.end - h.payload));
}

inline std::optional<double> Record::asDouble() const {
    if (plain || !at) return std::nullopt;
    const detail::RecordHead h = head();
    if (h.type == detail::kTagDouble) {
        const std::uint64_t bits = detail::loadLittle(h.payload, 8);
        double value;
        std::memcpy(&value, &bits, 8);
        return value;
    }
    if (h.type == detail::kTagFloat) {
        // Widened to double at the end, which is exact, so casting the answer back to float gives
        // the stored value.
        const auto bits = static_cast<std::uint32_t>(detail::loadLittle(h.payload, 4));
        float value;
        std::memcpy(&value, &bits, 4);
        return static_cast<double>(value);
    }
    return std::nullopt;
}

// The common reader for integers, on which asUint() rests and, for unsigned types, asInt() too.
// Only a negative int32 among the integers has no answer.
inline std::optional<std::pair<std::uint64_t, std::uint64_t> > Record::asUint128() const {
    if (plain || !at) return std::nullopt;
    const detail::RecordHead h = head();
    // The length comes from the stored bytes and not from the type, so an integer held in fewer
    // bytes than its type's full width is read correctly.
    const unsigned n = static_cast<unsigned>(h.end - h.payload);
    switch (h.type) {
        case detail::kTagUint16:
        case detail::kTagUint32:
        case detail::kTagUint64:
            return std::make_pair(std::uint64_t{0}, detail::loadLittle(h.payload, n));
        case detail::kTagUint128:
            // The low half takes up to 8 bytes and the high half whatever follows: with 10 bytes
            // stored, 8 go to the low half and 2 to the high. With 8 or fewer the high half is 0.
            return std::make_pair(n > 8 ? detail::loadLittle(h.payload + 8, n - 8) : 0,
                                  detail::loadLittle(h.payload, n < 8 ? n : 8));
        case detail::kTagInt32: {
            const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(detail::loadLittle(h.payload, n)));
            if (value < 0) return std::nullopt;
            return std::make_pair(std::uint64_t{0}, static_cast<std::uint64_t>(value));
        }
        default:
            return std::nullopt;
    }
}

inline std::optional<std::uint64_t> Record::asUint() const {
    const auto wide = asUint128();
    // A uint128 is answered too when its high half is zero, since what counts is the value and not
    // the stored type.
    if (!wide || wide->first != 0) return std::nullopt;
    return wide->second;
}

inline std::optional<std::int64_t> Record::asInt() const {
    if (plain || !at) return std::nullopt;
    const detail::RecordHead h = head();
    // int32 is read directly because asUint() has no answer for negative numbers. The cast through
    // uint32 turns the bits 0xFFFFFFFF into -1 before widening to 64 bits.
    if (h.type == detail::kTagInt32)
        return static_cast<std::int32_t>(
            static_cast<std::uint32_t>(detail::loadLittle(h.payload, static_cast<unsigned>(h.end - h.payload))));
    const auto value = asUint();
    // 2^63 and above would not fit in the signed result, so they give no answer rather than a
    // negative number.
    if (!value || *value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

inline std::optional<bool> Record::asBool() const {
    if (plain || !at) return std::nullopt;
    const detail::RecordHead h = head();
    if (h.type != detail::kTagBoolean) return std::nullopt;
    return h.count != 0;
}

// The walks that go through every value: held to a depth and a count.
namespace detail {
[[noreturn]] inline void refuseRecord(const char* what) {
    throw FormatError(FormatError::Kind::structure, std::string("a record ") + what);
}
// One more value of a walk at `depth`, of the `budget` left: refused past
// 64 levels and 2^20 values, which only damaged bytes reach.
inline void enterRecordValue(unsigned depth, std::size_t& budget) {
    if (depth > kRecordDepthLimit) refuseRecord("nested past 64 levels");
    // Tested before the subtraction takes effect, so a budget of n lets exactly n values through,
    // the same total that encodeRecord accepts.
    if (budget-- == 0) refuseRecord("of more than 2^20 values");
}
inline void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}
// A double or a float in its shortest text that reads back as itself; a
// non-finite one as null.
template <class Floating>
void appendJsonNumber(std::string& out, Floating value) {
    // JSON has no way to write infinity or NaN. Since fromJson refuses null, such a value does not
    // survive a trip through text.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[32];
    // The overload for the value's own type is what keeps the text short: 0.1f gives 0.1, while
    // the same number as a double would give 0.10000000149011612.
    const auto written = std::to_chars(text, text + sizeof text, value);
    out.append(text, written.ptr);
}
inline void appendUint128(std::string& out, std::uint64_t high, std::uint64_t low) {
    // Divided by ten in four 32-bit limbs, the highest first.
    std::uint64_t limbs[4] = {high >> 32, high & 0xFFFFFFFFu, low >> 32, low & 0xFFFFFFFFu};
    // The largest value, 2^128 - 1, has 39 digits.
    char digits[40];
    std::size_t count = 0;
    for (;;) {
        std::uint64_t rest = 0;
        bool zero = true;
        // One long division by ten, its remainder being the next digit from the right. For 2^64
        // the limbs are 0, 1, 0, 0: the remainders run 0, 1, 6, 6, so the last digit is 6. The
        // remainder is below ten, so `wide` stays well within 64 bits.
        for (std::uint64_t& limb : limbs) {
            const std::uint64_t wide = rest << 32 | limb;
            limb = wide / 10;
            rest = wide % 10;
            zero = zero && limb == 0;
        }
        digits[count++] = static_cast<char>('0' + rest);
        // Tested after the digit is stored, so that zero is written as "0" and not as nothing. The
        // digits are collected lowest first and appended in reverse.
        if (zero) break;
    }
    while (count > 0) out += digits[--count];
}
}  // namespace detail

inline void Record::appendJson(std::string& out, unsigned depth, std::size_t& budget) const {
    detail::enterRecordValue(depth, budget);
    switch (type()) {
        case RecordType::none:
            // refuseRecord does not return, so nothing falls through to the map case. An empty
            // Record therefore throws here, at the top as well as inside a container.
            detail::refuseRecord("value of no type");
        case RecordType::map: {
            out += '{';
            bool first = true;
            for (const Entry& entry : *this) {
                if (!first) out += ',';
                first = false;
                detail::appendJsonString(out, entry.key);
                out += ':';
                entry.value.appendJson(out, depth + 1, budget);
            }
            out += '}';
            return;
        }
        case RecordType::array: {
            out += '[';
            bool first = true;
            for (const Entry& entry : *this) {
                if (!first) out += ',';
                first = false;
                entry.value.appendJson(out, depth + 1, budget);
            }
            out += ']';
            return;
        }
        case RecordType::string:
            // The optionals here and below are dereferenced without a test because the case label
            // has already settled the type that the reader checks for.
            detail::appendJsonString(out, *asString());
            return;
        case RecordType::bytes: {
            out += '[';
            const std::string_view data = *asBytes();
            for (std::size_t i = 0; i < data.size(); ++i) {
                if (i != 0) out += ',';
                // Through unsigned char, so that the byte 0xFF is written as 255 and not as a
                // negative number.
                out += std::to_string(static_cast<unsigned char>(data[i]));
            }
            out += ']';
            return;
        }
        case RecordType::doubleValue:
            detail::appendJsonNumber(out, *asDouble());
            return;
        case RecordType::floatValue:
            // asDouble() widened the float; narrowing it again picks the float overload of
            // to_chars and so the shorter text.
            detail::appendJsonNumber(out, static_cast<float>(*asDouble()));
            return;
        case RecordType::int32:
            out += std::to_string(*asInt());
            return;
        case RecordType::boolean:
            out += *asBool() ? "true" : "false";
            return;
        // The four unsigned types share one path, as asUint128() answers them all with a zero high
        // half where the type is narrower.
        default: {
            const auto wide = *asUint128();
            detail::appendUint128(out, wide.first, wide.second);
            return;
        }
    }
}

inline std::string Record::toJson() const {
    std::string out;
    // One budget for the whole record, created at the root and drawn down by each value reached.
    std::size_t budget = detail::kRecordValueLimit;
    appendJson(out, 0, budget);
    return out;
}

// The owning counterpart of appendJson(): the same walk and limits, but text and bytes are copied,
// so the tree does not depend on the table's memory.
inline RecordValue Record::valueOf(unsigned depth, std::size_t& budget) const {
    detail::enterRecordValue(depth, budget);
    switch (type()) {
        case RecordType::none:
            detail::refuseRecord("value of no type");
        case RecordType::map: {
            RecordValue::Map entries;
            for (const Entry& entry : *this)
                entries.emplace_back(std::string(entry.key), entry.value.valueOf(depth + 1, budget));
            // The iterator ends quietly on damaged bytes, so fewer entries than the head states
            // means that some were lost. Without this check a damaged map would pass for a smaller
            // whole one.
            if (entries.size() != size()) detail::refuseRecord("map cut short");
            return RecordValue::map(std::move(entries));
        }
        case RecordType::array: {
            RecordValue::Array elements;
            for (const Entry& entry : *this) elements.push_back(entry.value.valueOf(depth + 1, budget));
            if (elements.size() != size()) detail::refuseRecord("array cut short");
            return RecordValue::array(std::move(elements));
        }
        case RecordType::string:
            return RecordValue::string(std::string(*asString()));
        case RecordType::bytes:
            return RecordValue::bytes(std::string(*asBytes()));
        case RecordType::doubleValue:
            return RecordValue::ofDouble(*asDouble());
        case RecordType::floatValue:
            return RecordValue::ofFloat(static_cast<float>(*asDouble()));
        case RecordType::uint16:
            // asUint() has an answer for these three types, since their high half is always zero.
            // Each is rebuilt with its own type, so that the tree encodes back with the same tag.
            return RecordValue::uint16(static_cast<std::uint16_t>(*asUint()));
        case RecordType::uint32:
            return RecordValue::uint32(static_cast<std::uint32_t>(*asUint()));
        case RecordType::uint64:
            return RecordValue::uint64(*asUint());
        case RecordType::uint128: {
            const auto wide = *asUint128();
            return RecordValue::uint128(wide.first, wide.second);
        }
        case RecordType::int32:
            return RecordValue::int32(static_cast<std::int32_t>(*asInt()));
        case RecordType::boolean:
            return RecordValue::boolean(*asBool());
    }
    // The cases above cover each enumerator and leave the function, so this is for the compiler,
    // which could otherwise warn about a path without a return value.
    detail::refuseRecord("value of no type");
}

inline RecordValue Record::toValue() const {
    std::size_t budget = detail::kRecordValueLimit;
    return valueOf(0, budget);
}

}  // namespace quorvel

#endif  // C++17 or later
#endif
