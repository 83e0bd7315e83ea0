// The Python module quorvel: the trie, the frozen set and map, and the IP
// table, over the C++ headers. Keys are bytes, str (as UTF-8) or bit strings
// (bytes, bits); they come back as bytes, or as (bytes, bits) when their
// length is not whole bytes. Values come back as they were given: a frozen
// map built from str values gives str, else bytes; the IP table gives str or
// records. Every error is a Python exception.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <quorvel/frozen.h>
#include <quorvel/ip.h>
#include <quorvel/trie.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// Names the three types whose contents count as raw bytes. A numpy array or other buffer object is
// not among them, so keyFrom and bytesFrom turn it down with a TypeError, while PyIpMap::build
// takes it for a record value and leaves the refusal to recordFrom.
bool isBytesLike(const py::handle& object) {
    return py::isinstance<py::bytes>(object) || py::isinstance<py::bytearray>(object) ||
           py::isinstance<py::memoryview>(object);
}

// The bytes of bytes, a bytearray or a memoryview (strided or not).
std::string bytesOf(const py::handle& object) {
    if (py::isinstance<py::bytes>(object)) return object.cast<std::string>();
    // PyBytes_FromObject gathers a memoryview with strides into one run of bytes, which a plain
    // buffer request would refuse. It returns a new reference, so the result is stolen rather than
    // borrowed; a null result leaves the Python error set for error_already_set to pick up.
    const auto copy = py::reinterpret_steal<py::bytes>(PyBytes_FromObject(object.ptr()));
    if (!copy) throw py::error_already_set();
    return copy.cast<std::string>();
}

// A key from Python, its bits packed first bit first: the bytes of a bytes
// or str object where they lie (valid while the object is), or a copy.
struct PyKey {
    const char* at = nullptr;
    // A length in bits, not bytes: the str "ab" gives 16, and a tuple key may give a number that
    // is no multiple of 8.
    std::size_t bits = 0;
    std::string copy;

    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(at); }
};

// Tries the cheap forms first: bytes and str are pointed at without a copy, while bytearray,
// memoryview and tuple keys go through `copy`. For the first two, the Python object must outlive
// the result, which holds where callers keep the PyKey no longer than the call that received the
// key.
PyKey keyFrom(const py::handle& key) {
    PyKey out;
    Py_ssize_t size = 0;
    if (PyBytes_Check(key.ptr())) {
        char* at = nullptr;
        PyBytes_AsStringAndSize(key.ptr(), &at, &size);
        out.at = at;
        out.bits = static_cast<std::size_t>(size) * 8;
    } else if (PyUnicode_Check(key.ptr())) {
        // The UTF-8 form is kept by the str object itself, so the pointer lasts as long as the str
        // does. A str with a lone surrogate has no UTF-8 form: the call returns null with the
        // Python error set.
        out.at = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
        if (!out.at) throw py::error_already_set();
        out.bits = static_cast<std::size_t>(size) * 8;
    } else if (isBytesLike(key)) {
        out.copy = bytesOf(key);
        out.at = out.copy.data();
        out.bits = out.copy.size() * 8;
    } else if (py::isinstance<py::tuple>(key) && py::len(key) == 2) {
        // A tuple of another length does not get here and falls to the last branch, whose message
        // names its type. With two items the types are checked before the casts, so that a wrong
        // pair gives one plain message.
        const py::tuple pair = py::reinterpret_borrow<py::tuple>(key);
        if (!py::isinstance<py::bytes>(pair[0]) || !py::isinstance<py::int_>(pair[1]))
            throw py::type_error("a bit string is (bytes, bits)");
        out.copy = pair[0].cast<std::string>();
        const long long bits = pair[1].cast<long long>();
        // The sign is tested first because the cast to unsigned would turn -1 into a huge number.
        // The limit is the bits that the bytes hold: (b"ab", 16) passes, (b"ab", 17) is a
        // ValueError.
        if (bits < 0 || static_cast<unsigned long long>(bits) > out.copy.size() * 8ull)
            throw py::value_error("a bit string of " + std::to_string(bits) + " bits in " +
                                  std::to_string(out.copy.size()) + " bytes");
        out.bits = static_cast<std::size_t>(bits);
        // The bits after the key's end are not part of it.
        out.copy.resize((out.bits + 7) / 8);
        // For (b"\xff", 3) the copy is cut to (3 + 7) / 8 = 1 byte and masked with 0xFF << 5,
        // whose low byte is 0xE0, leaving the first three bits. A length of 0 leaves the copy
        // empty, and since 0 % 8 is 0 the call to back() is not reached.
        if (out.bits % 8 != 0)
            out.copy.back() =
                static_cast<char>(static_cast<unsigned char>(out.copy.back()) & (0xFF << (8 - out.bits % 8)));
        out.at = out.copy.data();
    } else {
        throw py::type_error("a key is bytes, str or (bytes, bits), not " +
                             std::string(py::str(py::type::handle_of(key).attr("__name__"))));
    }
    return out;
}

// Rounds up to whole bytes: 16 bits give 2 bytes and come back as bytes, 12 bits also give 2 bytes
// but come back as (bytes, 12). Either form is one that keyFrom accepts, so a returned key can be
// passed in again.
py::object keyToPython(const unsigned char* data, std::size_t bits) {
    py::bytes bytes(reinterpret_cast<const char*>(data), (bits + 7) / 8);
    if (bits % 8 == 0) return std::move(bytes);
    return py::make_tuple(bytes, bits);
}

py::object keyToPython(const Quorvel::Key& key) { return keyToPython(key.data(), key.size()); }

// A str is stored as its UTF-8 bytes, so after this call nothing tells it from the same bytes
// given as bytes. Code that must give str back has to look at the Python type itself, as
// PyFrozen::build does.
std::string bytesFrom(const py::handle& value) {
    if (py::isinstance<py::str>(value)) return value.cast<std::string>();
    if (isBytesLike(value)) return bytesOf(value);
    throw py::type_error("a value is bytes or str");
}

// A path as Python gives it: str, bytes or any os.PathLike.
std::string pathFrom(const py::handle& path) {
    // os.fsdecode does the work of telling str, bytes and path objects apart and raises TypeError
    // for anything else, so open and save accept the same paths as Python's own file functions.
    return py::module_::import("os").attr("fsdecode")(path).cast<std::string>();
}

// The bytes of any contiguous buffer: bytes, bytearray, memoryview, numpy.
std::string bufferBytes(const py::handle& data) {
    Py_buffer view;
    // PyBUF_SIMPLE asks for one plain run of bytes; an exporter that cannot give that, such as a
    // sliced array with gaps, sets a BufferError, which is passed on. The item type is ignored:
    // view.len counts bytes, not items.
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    std::string bytes(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    // The view holds the exporter's memory in place, and a bytearray cannot be resized while it is
    // held, so it is given back as soon as the bytes are copied.
    PyBuffer_Release(&view);
    return bytes;
}

// Python builds the exception from errno, so the code is put there first. It also picks the
// subclass from it: ENOENT becomes FileNotFoundError, EACCES becomes PermissionError, each with
// the path as its filename.
[[noreturn]] void raiseOSError(int error, const std::string& path) {
    errno = error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

// The bytes a frozen object lies in: its own copy, or a file's bytes.
struct Storage {
    // Owns the bytes without saying what type holds them: a shared_ptr to const void still runs
    // the deleter of the string or FileBytes it was made from. `data` points into that owner, so
    // the two must travel together; copies of a Storage share one block.
    std::shared_ptr<const void> keep;
    const unsigned char* data = nullptr;
    std::size_t size = 0;

    static Storage copyOf(std::string bytes) {
        // The string is moved to its place on the heap before its address is taken. A short string
        // keeps its characters inside the object, so a pointer taken from the parameter would not
        // follow the move.
        auto owned = std::make_shared<std::string>(std::move(bytes));
        return Storage{owned, reinterpret_cast<const unsigned char*>(owned->data()), owned->size()};
    }
    // A file read whole: the object never depends on it again.
    static Storage fromFile(const std::string& path) {
        // Declared outside the try block so that only opening and reading are covered by the
        // handler. raiseOSError does not return, hence `file` is set whenever the line after the
        // handler is reached.
        std::shared_ptr<quorvel::detail::FileBytes> file;
        try {
            file = std::make_shared<quorvel::detail::FileBytes>(path);
        } catch (const std::system_error& error) {
            raiseOSError(error.code().value(), path);
        }
        return Storage{file, file->data(), file->size()};
    }
};

void writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const int error = errno;
    out.close();
    if (!out) raiseOSError(error != 0 ? error : EIO, path);
}

// ----- Trie -----

class PyTrie {
public:
    // As in the other methods that take a key, the key is turned into bits first, so a wrong type
    // raises before the trie is touched.
    bool insert(const py::handle& key) {
        const PyKey k = keyFrom(key);
        return trie.insert(k.data(), k.bits);
    }
    bool erase(const py::handle& key) {
        const PyKey k = keyFrom(key);
        return trie.erase(k.data(), k.bits);
    }
    bool contains(const py::handle& key) const {
        const PyKey k = keyFrom(key);
        return trie.contains(k.data(), k.bits);
    }
    std::size_t size() const { return trie.size(); }
    // Builds the whole list at once. The binding's __iter__ walks this list and not the trie, so a
    // loop may insert or erase keys while it runs; it goes on over the keys as they were at its
    // start.
    py::list keys() const {
        py::list out;
        for (const Quorvel::Key& key : trie) out.append(keyToPython(key));
        return out;
    }
    // An empty prefix is a prefix of every key, so it asks for the whole trie. As with keys(), the
    // answer is a list of its own that later changes to the trie do not reach.
    py::list withPrefix(const py::handle& prefix) const {
        const PyKey k = keyFrom(prefix);
        py::list out;
        for (const Quorvel::Key& key : trie.withPrefix(k.data(), k.bits)) out.append(keyToPython(key));
        return out;
    }
    py::object longestPrefix(const py::handle& key) const {
        const PyKey k = keyFrom(key);
        // The trie answers with a length alone, because a stored prefix has by definition the same
        // leading bits as the key asked for. A length of 0 is a real answer, the empty key, and so
        // the test is on the optional and not on the number.
        const std::optional<std::size_t> bits = trie.longestPrefix(k.data(), k.bits);
        if (!bits) return py::none();
        return keyToPython(k.data(), *bits);
    }

private:
    Quorvel trie;
};

// A value's text as str; bytes that are no UTF-8 come through as
// surrogates, as os.fsdecode gives them, so that no value fails to read.
py::str textOf(std::string_view value) {
    // A byte that does not decode, say 0xFF, becomes the lone surrogate U+DCFF instead of an
    // error. The call returns a new reference, which the str takes over.
    return py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "surrogateescape"));
}

// ----- FrozenSet and FrozenMap -----

class PyFrozen {
public:
    template <class Kind>
    static Kind build(const py::iterable& entries, bool withValues) {
        // Collected in full before building, since the entries may come from a generator in any
        // order, with repeats, and the builder is fed in rising key order with each key once.
        std::vector<std::pair<FrozenQuorvel::Key, std::string>> all;
        // Values given as str come back as str: the set says so.
        bool allText = withValues;
        for (const py::handle& entry : entries) {
            if (withValues) {
                if (!py::isinstance<py::tuple>(entry) || py::len(entry) != 2)
                    throw py::type_error("a FrozenMap is built from (key, value) pairs");
                const py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
                const PyKey k = keyFrom(pair[0]);
                // One flag for the whole map: a single bytes value clears it for good, and then
                // the str values come back as bytes too. From ("a", "x") and ("b", b"y") the map
                // gives b"x" and b"y". The type is looked at here because bytesFrom loses it.
                allText = allText && py::isinstance<py::str>(pair[1]);
                all.emplace_back(FrozenQuorvel::Key(k.data(), k.bits), bytesFrom(pair[1]));
            } else {
                const PyKey k = keyFrom(entry);
                all.emplace_back(FrozenQuorvel::Key(k.data(), k.bits), std::string());
            }
        }
        // In key order; of equal keys the last given, as a dict keeps it.
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // Hashed: `in`, `[]` and `find` read a slot and a record, which is
        // what a Python caller does most.
        FrozenQuorvel::Builder builder(
            FrozenQuorvel::Builder::IndexShape{16, FrozenQuorvel::Builder::IndexShape::kByKeyCount, true});
        // For a FrozenSet `allText` began as false, so this applies to maps alone. An empty map is
        // not marked either: with no value seen, the flag is still true but says nothing.
        if (allText && !all.empty()) builder.markValuesText();
        for (std::size_t i = 0; i < all.size(); ++i) {
            // In sorted order the next key is never smaller, so "not less" means equal, and the
            // entry is passed over for the later one. ("a", "1"), ("b", "2"), ("a", "3") sort to
            // a1, a3, b2: a1 is skipped, then a3 and b2 are added. The first test keeps the last
            // entry from looking past the end.
            if (i + 1 < all.size() && !(all[i].first < all[i + 1].first)) continue;
            builder.add(all[i].first.data(), all[i].first.size(), all[i].second);
        }
        Kind out;
        // A set built here has its bytes from the builder, so `storage` stays empty; it is filled
        // by fromStorage alone.
        out.set = builder.finish();
        return out;
    }
    template <class Kind>
    static Kind fromStorage(Storage storage) {
        Kind out;
        // The view is made over the storage before the storage is moved in. That order is sound
        // because the move passes on ownership of the block and leaves the block where it is, so
        // the pointers in the view still hold. If the bytes are refused, the exception leaves and
        // the local storage is freed.
        out.set = FrozenQuorvel::view(storage.data, storage.size);
        out.storage = std::move(storage);
        return out;
    }

    std::size_t size() const { return set.size(); }
    bool contains(const py::handle& key) const {
        const PyKey k = keyFrom(key);
        return set.contains(k.data(), k.bits);
    }
    // The first key has ordinal 0, which is false in Python, so a caller has to compare the answer
    // with None rather than test its truth.
    py::object find(const py::handle& key) const {
        const PyKey k = keyFrom(key);
        const std::optional<std::size_t> ordinal = set.find(k.data(), k.bits);
        return ordinal ? py::object(py::int_(*ordinal)) : py::none();
    }
    py::object keyAt(std::size_t ordinal) const { return keyToPython(set.keyAt(ordinal)); }
    // A value as it was given: str where the set was built from str values,
    // else bytes.
    py::object valueAt(std::size_t ordinal) const {
        // The view points into the set's own bytes; both returns copy out of it, so the Python
        // object does not depend on the set afterwards.
        const std::string_view value = set.value(ordinal);
        if (set.valuesAreText()) return textOf(value);
        return py::bytes(value.data(), value.size());
    }
    py::object getItem(const py::handle& key) const {
        const PyKey k = keyFrom(key);
        const std::optional<std::size_t> ordinal = set.find(k.data(), k.bits);
        // The message is the key's repr, so a bytes key and a str key of the same letters can be
        // told apart in the traceback.
        if (!ordinal) throw py::key_error(py::repr(key).cast<std::string>());
        return valueAt(*ordinal);
    }
    // Differs from getItem in the miss alone: the caller's default, None unless given, is handed
    // back as it is. A key of a wrong type still raises, since keyFrom runs first.
    py::object get(const py::handle& key, const py::object& otherwise) const {
        const PyKey k = keyFrom(key);
        const std::optional<std::size_t> ordinal = set.find(k.data(), k.bits);
        return ordinal ? py::object(valueAt(*ordinal)) : otherwise;
    }
    // The longest stored prefix: its ordinal, or None.
    std::optional<std::size_t> longestMatch(const py::handle& key) const {
        // Gives the ordinal and not the key, so the binding can fetch the key, and for a map the
        // value too, from one search.
        const PyKey k = keyFrom(key);
        const std::optional<FrozenQuorvel::Match> match = set.longestMatch(k.data(), k.bits);
        if (!match) return std::nullopt;
        return match->ordinal;
    }
    // Keys with a common prefix lie side by side in key order, the prefix itself first if it is
    // stored, so a start and a count describe them. With the keys a, ab, abc, b and the prefix ab,
    // the start is 1 and the count 2, giving {1, 3}; the end is one past the last. No match gives
    // two equal numbers.
    std::pair<std::size_t, std::size_t> prefixRange(const py::handle& key) const {
        const PyKey k = keyFrom(key);
        const auto range = set.withPrefix(k.data(), k.bits);
        const std::size_t first = set.lowerBound(k.data(), k.bits);
        return {first, first + range.size()};
    }
    py::bytes bytes() const { return py::bytes(set.bytes().data(), set.bytes().size()); }
    void save(const std::string& path) const { writeFile(path, set.bytes()); }

private:
    FrozenQuorvel set;
    Storage storage;  // what a view lies in
};

// Two Python types over one C++ face.
struct PyFrozenSet : PyFrozen {};
// pybind11 registers a Python class by its C++ type and refuses the same type twice, so each
// Python name needs a struct of its own. Both must stay free of members, as the shared code in
// PyFrozen fills in the base's fields alone.
struct PyFrozenMap : PyFrozen {};

// ----- IpMap -----

quorvel::IpAddress addressFrom(const py::handle& address) {
    if (py::isinstance<py::str>(address)) return quorvel::IpAddress::parse(address.cast<std::string>());
    if (py::isinstance<py::bytes>(address))
        return quorvel::IpAddress::parse(address.cast<std::string>());  // text as bytes
    const py::module_ ipaddress = py::module_::import("ipaddress");
    if (py::isinstance(address, ipaddress.attr("IPv4Address")) ||
        py::isinstance(address, ipaddress.attr("IPv6Address"))) {
        // ipaddress gives `packed` in network order, 4 bytes for IPv4 and 16 for IPv6, so the
        // length alone tells the family. The string is kept in a local because `bytes` points into
        // it.
        const std::string packed = address.attr("packed").cast<std::string>();
        const auto* bytes = reinterpret_cast<const unsigned char*>(packed.data());
        return packed.size() == 4 ? quorvel::IpAddress::v4(bytes) : quorvel::IpAddress::v6(bytes);
    }
    throw py::type_error("an address is str or an ipaddress address");
}

// Unlike addressFrom, this takes no bytes: they end in the TypeError below. Network objects are
// read through their network address and prefix length, so the text form is not made and parsed
// again.
quorvel::IpNetwork networkFrom(const py::handle& network) {
    if (py::isinstance<py::str>(network)) return quorvel::IpNetwork::parse(network.cast<std::string>());
    const py::module_ ipaddress = py::module_::import("ipaddress");
    if (py::isinstance(network, ipaddress.attr("IPv4Network")) ||
        py::isinstance(network, ipaddress.attr("IPv6Network")))
        return quorvel::IpNetwork(addressFrom(network.attr("network_address")),
                                  network.attr("prefixlen").cast<unsigned>());
    if (py::isinstance(network, ipaddress.attr("IPv4Address")) ||
        py::isinstance(network, ipaddress.attr("IPv6Address"))) {
        const quorvel::IpAddress address = addressFrom(network);
        // A lone address is the network that holds just itself: its prefix is the full width, 32
        // bits for IPv4 and 128 for IPv6.
        return quorvel::IpNetwork(address, address.width());
    }
    throw py::type_error("a network is str or an ipaddress network");
}

// A record as python3-maxminddb gives one: dict, list, str, bytes, float,
// int, bool. Held to the depth and count the C++ walks are.
py::object recordObject(const quorvel::Record& record, unsigned depth, std::size_t& budget) {
    // Called before the value is looked at, for containers and plain values alike. `depth` is
    // passed by value and so counts one branch, while `budget` is a reference shared by the whole
    // walk, so that many small values use it up just as a few large ones do.
    quorvel::detail::enterRecordValue(depth, budget);
    using quorvel::RecordType;
    switch (record.type()) {
        case RecordType::map: {
            py::dict out;
            // Keys go through textOf, as values do, so a key that is no UTF-8 still gives a str.
            // Where a map holds a key twice, the later value replaces the earlier, as assignment
            // to a dict does.
            for (const auto& entry : record) out[textOf(entry.key)] = recordObject(entry.value, depth + 1, budget);
            return std::move(out);
        }
        case RecordType::array: {
            py::list out;
            for (const auto& entry : record) out.append(recordObject(entry.value, depth + 1, budget));
            return std::move(out);
        }
        case RecordType::string:
            return textOf(*record.asString());
        case RecordType::bytes: {
            const std::string_view data = *record.asBytes();
            return py::bytes(data.data(), data.size());
        }
        case RecordType::doubleValue:
        case RecordType::floatValue:
            return py::float_(*record.asDouble());
        case RecordType::int32:
            return py::int_(*record.asInt());
        case RecordType::boolean:
            return py::bool_(*record.asBool());
        case RecordType::uint128: {
            // Python has no call here that takes 128 bits at once, so the two halves are joined as
            // (high << 64) | low: high 1 and low 5 give 18446744073709551621. PyNumber_Or returns
            // a new reference, which is stolen.
            const auto [high, low] = *record.asUint128();
            return py::reinterpret_steal<py::object>(
                PyNumber_Or((py::int_(high) << py::int_(64)).ptr(), py::int_(low).ptr()));
        }
        case RecordType::uint16:
        case RecordType::uint32:
        case RecordType::uint64:
            return py::int_(*record.asUint());
        case RecordType::none:
            break;
    }
    // Reached by the `none` type alone, the other cases having returned; it is an error of the
    // data's structure and not a None for the caller.
    throw quorvel::FormatError(quorvel::FormatError::Kind::structure, "a record value of no type");
}

// A Python value as a record: dict (of str keys), list or tuple, str,
// bytes, bool, int (unsigned as the smallest of 32, 64 or 128 bits that
// holds it, negative as int32) and float.
quorvel::RecordValue recordFrom(const py::handle& value, unsigned depth) {
    // The limit is tested on the way in, before the value's type. It also ends the walk of a list
    // or dict that contains itself, which would otherwise go down until the stack ran out.
    if (depth > quorvel::detail::kRecordDepthLimit) throw py::value_error("a record nested past 64 levels");
    using quorvel::RecordValue;
    if (py::isinstance<py::dict>(value)) {
        RecordValue::Map entries;
        for (const auto& [key, inside] : py::reinterpret_borrow<py::dict>(value)) {
            // Checked rather than converted: a dict with the key 1 is a TypeError, not a record
            // with the key "1". The entries keep the order in which the dict gives them.
            if (!py::isinstance<py::str>(key)) throw py::type_error("a record's keys are str");
            entries.emplace_back(key.cast<std::string>(), recordFrom(inside, depth + 1));
        }
        return RecordValue::map(std::move(entries));
    }
    // A tuple becomes an array like a list, and recordObject gives arrays back as lists, so a
    // tuple does not return as one.
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        RecordValue::Array elements;
        for (const py::handle& inside : value) elements.push_back(recordFrom(inside, depth + 1));
        return RecordValue::array(std::move(elements));
    }
    if (py::isinstance<py::str>(value)) return RecordValue::string(value.cast<std::string>());
    if (py::isinstance<py::bytes>(value)) return RecordValue::bytes(value.cast<std::string>());
    // Must stay ahead of the int test: Python's bool is a subclass of int, and True would
    // otherwise be stored as the number 1.
    if (py::isinstance<py::bool_>(value)) return RecordValue::boolean(value.cast<bool>());
    if (py::isinstance<py::int_>(value)) {
        const py::int_ number = py::reinterpret_borrow<py::int_>(value);
        if (number < py::int_(0)) {
            // The bound itself is allowed: -2147483648 is stored as int32, -2147483649 raises.
            // Negative numbers have this one form, so there is no wider type to fall back on.
            if (number < py::int_(INT32_MIN)) throw py::value_error("a negative int below -2^31 in a record");
            return RecordValue::int32(number.cast<std::int32_t>());
        }
        // Measured before the split, as the cast of the high half to 64 bits could not hold more.
        // bit_length is 128 for 2^128 - 1, which passes, and 129 for 2^128, which does not.
        if (number.attr("bit_length")().cast<unsigned>() > 128)
            throw py::value_error("an int past 2^128 - 1 in a record");
        const auto high = (number >> py::int_(64)).cast<std::uint64_t>();
        const auto low = (number & py::int_(~std::uint64_t{0})).cast<std::uint64_t>();
        // The smallest form is chosen from the halves: 300 has high 0 and becomes uint32, 2^32 has
        // low past 0xFFFFFFFF and becomes uint64, and 2^64 + 5 has high 1 and low 5 and becomes
        // uint128.
        if (high != 0) return RecordValue::uint128(high, low);
        if (low > 0xFFFFFFFFu) return RecordValue::uint64(low);
        return RecordValue::uint32(static_cast<std::uint32_t>(low));
    }
    if (py::isinstance<py::float_>(value)) return RecordValue::ofDouble(value.cast<double>());
    throw py::type_error("a record holds dict, list, str, bytes, bool, int and float, not " +
                         std::string(py::str(value.get_type().attr("__name__"))));
}

// Holds a finished table and, for one read from bytes, the block it lies in. Single lookups go
// from a Python address to a hit and its value; the three calls for many addresses share
// valueNumbersOf, which answers with value numbers, and differ in what they make of those. Nothing
// here changes the table once build or fromStorage has returned it.
class PyIpMap {
public:
    static PyIpMap build(const py::iterable& entries, bool merge, bool mappedApart, bool ipv4Aliases,
                         const py::object& metadata) {
        quorvel::IpMap::Builder builder(quorvel::IpMap::Options{merge, mappedApart, ipv4Aliases});
        if (!metadata.is_none()) {
            if (!py::isinstance<py::dict>(metadata)) throw py::type_error("metadata is a dict");
            // The dict goes through recordFrom like a record value, so the same limits hold for
            // it: str keys, nesting and the range of ints.
            builder.metadata(recordFrom(metadata, 0));
        }
        std::size_t number = 0;
        for (const py::handle& entry : entries) {
            // Raised before the checks, so the first entry is number 1 in the message.
            ++number;
            if (!py::isinstance<py::tuple>(entry) || py::len(entry) != 2)
                throw py::type_error("an IpMap is built from (network, value) pairs; entry " + std::to_string(number) +
                                     " is not one");
            const py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
            // Whatever is neither str nor bytes-like is tried as a record, a bare number or a list
            // included; recordFrom then refuses the types it does not know. One of `record` and
            // `value` is therefore filled and the other left empty.
            const bool isRecord = !py::isinstance<py::str>(pair[1]) && !isBytesLike(pair[1]);
            const quorvel::RecordValue record = isRecord ? recordFrom(pair[1], 0) : quorvel::RecordValue();
            const std::string value = isRecord ? std::string() : bytesFrom(pair[1]);
            // Text goes to the builder unparsed, because it may be more than one network: a range
            // 'a-b' or a single address is taken there as well. Other objects are turned into one
            // network by networkFrom first.
            if (py::isinstance<py::str>(pair[0])) {
                if (isRecord) {
                    builder.add(pair[0].cast<std::string>(), record);
                } else {
                    builder.add(pair[0].cast<std::string>(), value);
                }
            } else if (isRecord) {
                builder.add(networkFrom(pair[0]), record);
            } else {
                builder.add(networkFrom(pair[0]), value);
            }
        }
        PyIpMap out;
        out.map = builder.finish();
        return out;
    }
    static PyIpMap fromStorage(Storage storage) {
        PyIpMap out;
        // The same order as in PyFrozen::fromStorage: view first, then take over the storage,
        // whose block does not move.
        out.map = quorvel::IpMap::view(storage.data, storage.size);
        out.storage = std::move(storage);
        return out;
    }

    std::size_t size() const { return map.size(); }
    bool holdsRecords() const { return map.holdsRecords(); }
    py::object metadata() const {
        if (map.metadata().empty()) return py::none();
        // A fresh allowance for each call: recordObject counts it down, so one walk cannot use up
        // what the next may spend.
        std::size_t budget = quorvel::detail::kRecordValueLimit;
        return recordObject(map.metadata(), 0, budget);
    }
    // A value as Python gets it: str, or a record's dict (each answer a
    // dict of its own, as python3-maxminddb gives them).
    py::object valueObject(std::string_view value) const {
        // Plain values come back as str even if they were given as bytes; the table does not keep
        // that difference here, unlike a FrozenMap.
        if (!map.holdsRecords()) return textOf(value);
        std::size_t budget = quorvel::detail::kRecordValueLimit;
        return recordObject(map.recordOf(value), 0, budget);
    }
    // A miss gives the default, but text that is no address still raises, from addressFrom. Only
    // `in` treats such text as a plain no.
    py::object get(const py::handle& address, const py::object& otherwise) const {
        const std::optional<quorvel::IpMap::Hit> hit = map.lookup(addressFrom(address));
        return hit ? valueObject(hit->value) : otherwise;
    }
    py::object getItem(const py::handle& address) const {
        const std::optional<quorvel::IpMap::Hit> hit = map.lookup(addressFrom(address));
        if (!hit) throw py::key_error(py::repr(address).cast<std::string>());
        return valueObject(hit->value);
    }
    // Text that is no address is in no table, as with any container.
    bool contains(const py::handle& address) const {
        try {
            return map.lookup(addressFrom(address)).has_value();
        } catch (const std::invalid_argument&) {
            // Just str is forgiven: "nonsense" in table is False. Bytes that do not parse are
            // thrown on as they came and reach Python as a ValueError. A wrong type, such as an
            // int, raises TypeError, which this handler does not catch.
            if (py::isinstance<py::str>(address)) return false;
            throw;
        }
    }
    py::object lookup(const py::handle& address) const {
        const std::optional<quorvel::IpMap::Hit> hit = map.lookup(addressFrom(address));
        if (!hit) return py::none();
        // The network comes back as text and not as an ipaddress object, whatever kind of address
        // was asked for.
        return py::make_tuple(hit->network.toString(), valueObject(hit->value));
    }
    bool covers(const py::handle& network) const { return map.covers(networkFrom(network)); }
    bool overlaps(const py::handle& network) const { return map.overlaps(networkFrom(network)); }
    py::list items() const {
        py::list out;
        for (const auto& entry : map) out.append(py::make_tuple(entry.first.toString(), valueObject(entry.second)));
        return out;
    }
    // The number of each address's value, kNoValue for none and for a row
    // that is no address with errors="coerce".
    std::vector<std::uint32_t> valueNumbersOf(const py::handle& addresses, const py::object& version,
                                              const std::string& errors) const {
        // Checked before the addresses are read, so a misspelt option raises even for an empty
        // column.
        if (errors != "raise" && errors != "coerce") throw py::value_error("errors is 'raise' or 'coerce'");
        std::vector<bool> bad;
        const std::vector<quorvel::IpAddress> asked = addressesFrom(addresses, version, errors == "coerce", bad);
        std::vector<std::uint32_t> numbers(asked.size());
        {
            // From here to the end of the block no Python object is touched: the addresses were
            // copied into `asked` and the answers go into a C++ vector, so other Python threads
            // may run, even ones that change the caller's array.
            py::gil_scoped_release unlocked;
            map.lookupManyValueNumbers(asked.data(), asked.size(), numbers.data());
        }
        // A bad row still holds a default address in `asked`, and the table may have an answer for
        // that, so its number is overwritten after the lookup. `bad` is empty unless rows were
        // read with coerce, and so the loop runs over its size and not over that of `numbers`.
        for (std::size_t i = 0; i < bad.size(); ++i) {
            if (bad[i]) numbers[i] = quorvel::IpMap::kNoValue;
        }
        return numbers;
    }
    py::list lookupMany(const py::handle& addresses, const py::object& version, const std::string& errors) const {
        const std::vector<std::uint32_t> numbers = valueNumbersOf(addresses, version, errors);
        // A table's values are kept once each: each text becomes one str,
        // shared by every answer that names it. A record is a dict of each
        // answer's own, as python3-maxminddb gives them.
        std::vector<py::object> made(map.holdsRecords() ? 0 : map.valueCount());
        // Made at its full length with empty slots, which the loop fills in order; the list must
        // not reach Python code before that.
        py::list out(numbers.size());
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            const std::uint32_t number = numbers[i];
            PyObject* answer;
            if (number == quorvel::IpMap::kNoValue) {
                answer = py::none().release().ptr();
            } else if (map.holdsRecords()) {
                answer = valueObject(map.value(number)).release().ptr();
            } else {
                // A null object marks a value not yet made, so a text is decoded at its first use
                // and values that no address hits cost nothing. Two rows with the same number get
                // the same str object.
                if (!made[number]) made[number] = textOf(map.value(number));
                answer = made[number].inc_ref().ptr();
            }
            // PyList_SET_ITEM takes over one reference and does not add its own. That is why each
            // branch above ends with an owned pointer: release() hands over a new object's
            // reference, and inc_ref() adds one for the str that `made` keeps as well.
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), answer);
        }
        return out;
    }
    // As pandas.factorize: a code for each address, the index of its value
    // among the values in the order they first answer, -1 for none; and
    // those values.
    py::tuple factorize(const py::handle& addresses, const py::object& version, const std::string& errors) const {
        const std::vector<std::uint32_t> numbers = valueNumbersOf(addresses, version, errors);
        py::array_t<std::int32_t> codes(static_cast<py::ssize_t>(numbers.size()));
        std::int32_t* code = codes.mutable_data();
        // Maps a value's number in the table to its code, -1 while it has not been met. A code is
        // the length of `values` at that moment: numbers 7, 2, none, 7 give the codes 0, 1, -1, 0
        // and the values of 7 and 2.
        std::vector<std::int32_t> codeOf(map.valueCount(), -1);
        py::list values;
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            const std::uint32_t number = numbers[i];
            if (number == quorvel::IpMap::kNoValue) {
                code[i] = -1;
                continue;
            }
            if (codeOf[number] < 0) {
                codeOf[number] = static_cast<std::int32_t>(py::len(values));
                // Made once for each distinct value, records included, so here rows with equal
                // codes share one dict, unlike in lookupMany.
                values.append(valueObject(map.value(number)));
            }
            code[i] = codeOf[number];
        }
        return py::make_tuple(codes, values);
    }
    // A numpy bool array: whether a network holds each address.
    py::array_t<bool> containsMany(const py::handle& addresses, const py::object& version,
                                   const std::string& errors) const {
        const std::vector<std::uint32_t> numbers = valueNumbersOf(addresses, version, errors);
        py::array_t<bool> held(static_cast<py::ssize_t>(numbers.size()));
        bool* out = held.mutable_data();
        // Needs the numbers alone; no value is decoded, which makes this the lightest of the three
        // calls for many addresses.
        for (std::size_t i = 0; i < numbers.size(); ++i) out[i] = numbers[i] != quorvel::IpMap::kNoValue;
        return held;
    }
    py::bytes bytes() const { return py::bytes(map.bytes().data(), map.bytes().size()); }
    void save(const py::handle& path) const { writeFile(pathFrom(path), map.bytes()); }
    // The table never changes: other threads run while it is made again.
    void verify() const {
        // If the check throws, this object's destructor takes the GIL back while the exception
        // unwinds, before pybind11 turns it into a Python one.
        py::gil_scoped_release unlocked;
        map.verify();
    }

private:
    // A list of str or ipaddress addresses, or a buffer of packed ones:
    // 4-byte items are IPv4 (in network order, or numbers for a native
    // uint32 array), 16-byte items IPv6; raw bytes say which by `version`.
    // Rows of an iterable. Text rows (str, or bytes), most of a column, are
    // parsed with the GIL released, their bytes read first (the rows stay
    // alive in `rows`);
    // other rows (ipaddress objects) are read as they come. With `coerce` a
    // row that is no address is marked in `bad`; else the first such row is
    // named: TypeError for one that is no text, ValueError for text that is
    // no address.
    static std::vector<quorvel::IpAddress> rowsFrom(const py::handle& addresses, bool coerce, std::vector<bool>& bad) {
        // A generator can be run through once, but the rows are visited by index and a bad one is
        // looked up again for the message, so they are needed as a list.
        const py::list rows = py::list(py::reinterpret_borrow<py::iterable>(addresses));
        const std::size_t count = rows.size();
        std::vector<quorvel::IpAddress> out(count);
        std::vector<std::string_view> texts(count);
        std::vector<char> kind(count, 'a');  // 'a' an address, 't' text to parse, 'x' no address
        // `count` is no row's index and stands for "none found", here and in firstBadText, so that
        // std::min picks the earlier of the two without a special case.
        std::size_t firstTypeError = count;
        for (std::size_t i = 0; i < count; ++i) {
            PyObject* row = PyList_GET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(i));
            char* bytes = nullptr;
            Py_ssize_t size = 0;
            if (PyUnicode_Check(row)) {
                bytes = const_cast<char*>(PyUnicode_AsUTF8AndSize(row, &size));
                if (!bytes) throw py::error_already_set();
            } else if (PyBytes_Check(row)) {
                if (PyBytes_AsStringAndSize(row, &bytes, &size) != 0) throw py::error_already_set();
            }
            // Asks whether the row was text, not whether it has characters: an empty str gives a
            // pointer and size 0, goes on as text and fails to parse later.
            if (bytes) {
                texts[i] = std::string_view(bytes, static_cast<std::size_t>(size));
                kind[i] = 't';
                continue;
            }
            try {
                out[i] = addressFrom(rows[i]);
            } catch (const py::type_error&) {
                kind[i] = 'x';
                firstTypeError = std::min(firstTypeError, i);
            }
        }
        std::size_t firstBadText = count;
        {
            // The loop below uses the views, the marks and the result vector, no Python calls.
            // tryParse reports a failure as an empty optional, so a column with many bad rows does
            // not pay for an exception each.
            py::gil_scoped_release unlocked;
            for (std::size_t i = 0; i < count; ++i) {
                if (kind[i] != 't') continue;
                if (const std::optional<quorvel::IpAddress> address = quorvel::IpAddress::tryParse(texts[i])) {
                    out[i] = *address;
                } else {
                    kind[i] = 'x';
                    if (firstBadText == count) firstBadText = i;
                }
            }
        }
        if (!coerce && std::min(firstTypeError, firstBadText) < count) {
            const std::size_t row = std::min(firstTypeError, firstBadText);
            const std::string said =
                "row " + std::to_string(row) + ": " + py::repr(rows[row]).cast<std::string>() + " is not an address";
            if (row == firstBadText) throw py::value_error(said);
            throw py::type_error(said);
        }
        if (coerce) {
            // Sized here alone, so an empty `bad` tells valueNumbersOf that there is nothing to
            // overwrite.
            bad.resize(count);
            for (std::size_t i = 0; i < count; ++i) bad[i] = kind[i] == 'x';
        }
        return out;
    }

    // A numpy array's kind of item ("O", "U", "i", ...), "" for anything else.
    static std::string dtypeKind(const py::handle& addresses) {
        // Both attributes are asked for because the caller goes on to use tolist on what has a
        // dtype. The empty string makes a list or a plain buffer fall through the comparisons on
        // kind.
        if (!py::hasattr(addresses, "dtype") || !py::hasattr(addresses, "tolist")) return "";
        return addresses.attr("dtype").attr("kind").cast<std::string>();
    }

    // Integers of any width as IPv4 numbers: each must fit in 32 bits.
    static std::vector<quorvel::IpAddress> ipv4NumbersFrom(const py::handle& numbers) {
        // Widening to int64 brings signed and unsigned arrays to one range test. A uint64 of 2^63
        // or more wraps to a negative number in that conversion, so the test below refuses it as
        // well.
        const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> wide(
            py::module_::import("numpy").attr("asarray")(numbers, "int64"));
        std::vector<quorvel::IpAddress> out;
        out.reserve(static_cast<std::size_t>(wide.size()));
        const std::int64_t* at = wide.data();
        for (py::ssize_t i = 0; i < wide.size(); ++i) {
            if (at[i] < 0 || at[i] > 0xFFFFFFFFll)
                throw py::value_error("row " + std::to_string(i) + ": " + std::to_string(at[i]) +
                                      " is not an IPv4 number");
            out.push_back(quorvel::IpAddress::v4(static_cast<std::uint32_t>(at[i])));
        }
        return out;
    }

    // With `coerce`, a row that is no address (None, NaN, '', '-', text
    // with a port) is marked in `bad` and answers None; else the first
    // names itself by its index and text.
    static std::vector<quorvel::IpAddress> addressesFrom(const py::handle& addresses, const py::object& version,
                                                         bool coerce, std::vector<bool>& bad) {
        std::vector<quorvel::IpAddress> out;
        if (py::isinstance<py::str>(addresses))
            throw py::type_error("lookup_many takes many addresses; for one, use lookup or get");
        // A pandas Series or Index: its values as numpy holds them.
        if (py::hasattr(addresses, "to_numpy") && !PyObject_CheckBuffer(addresses.ptr()))
            return addressesFrom(addresses.attr("to_numpy")(), version, coerce, bad);
        const std::string kind = dtypeKind(addresses);
        // numpy arrays of objects or of text: their rows as Python's.
        if (kind == "O" || kind == "U" || kind == "S")
            return addressesFrom(addresses.attr("tolist")(), version, coerce, bad);
        // Signed or 64-bit integers: IPv4 numbers, each in range.
        if (kind == "i" || (kind == "u" && addresses.attr("dtype").attr("itemsize").cast<int>() == 8))
            return ipv4NumbersFrom(addresses);
        if (!PyObject_CheckBuffer(addresses.ptr())) return rowsFrom(addresses, coerce, bad);
        const py::buffer_info buffer = py::reinterpret_borrow<py::buffer>(addresses).request();
        const auto* bytes = static_cast<const unsigned char*>(buffer.ptr);
        const std::size_t size = static_cast<std::size_t>(buffer.size * buffer.itemsize);
        const std::string format = buffer.format;
        if (buffer.ndim > 1) throw py::value_error("a buffer of addresses is one-dimensional");
        // The loop at the end steps through memory by the address width, so gaps between items
        // would be read as addresses. A uint32 array sliced with [::2] has a stride of 8 against
        // an item size of 4 and is refused.
        if (buffer.ndim == 1 && buffer.strides[0] != buffer.itemsize)
            throw py::value_error("a buffer of addresses must be contiguous");
        int family = 0;
        bool numbers = false;
        // The item size is tested along with the format because 'L' is 4 bytes on some platforms
        // and 8 on others. These formats hold numbers in the machine's order, and so `numbers` is
        // set.
        if (buffer.itemsize == 4 &&
            (format == "I" || format == "L" || format == "=I" || format == "<I" || format == "=L" || format == "<L")) {
            family = 4;
            numbers = true;
        } else if (buffer.itemsize == 4 && (format == ">I" || format == "!I" || format == ">L" || format == "!L")) {
            family = 4;
        } else if (buffer.itemsize == 16) {
            family = 6;
        } else if (buffer.itemsize == 1) {
            // Single bytes do not show where one address ends, so the caller must say. For the
            // wider items `version` is not looked at: their size has settled the family.
            if (version.is_none()) throw py::value_error("raw bytes of addresses need version=4 or version=6");
            family = version.cast<int>();
            if (family != 4 && family != 6) throw py::value_error("version is 4 or 6");
        } else {
            throw py::value_error("a buffer of addresses holds uint32 (IPv4) or 16-byte (IPv6) items, not '" + format +
                                  "'");
        }
        const std::size_t width = family == 4 ? 4 : 16;
        // Can fail for raw bytes alone, as the wider items are whole addresses by their size. 20
        // bytes are five addresses with version=4, but with version=6 they leave 4 over and raise.
        if (size % width != 0)
            throw py::value_error("a buffer of " + std::to_string(size) + " bytes is not whole " +
                                  std::to_string(width) + "-byte addresses");
        out.reserve(size / width);
        for (std::size_t at = 0; at < size; at += width) {
            if (numbers) {
                std::uint32_t number;
                // Copied rather than read through a cast pointer: raw memory from a buffer need
                // not be aligned for a 32-bit read.
                std::memcpy(&number, bytes + at, 4);
                out.push_back(quorvel::IpAddress::v4(number));
            } else {
                out.push_back(family == 4 ? quorvel::IpAddress::v4(bytes + at) : quorvel::IpAddress::v6(bytes + at));
            }
        }
        return out;
    }

    quorvel::IpMap map;
    // Keeps the block alive that `map` views after fromStorage; for a table made by build it stays
    // empty.
    Storage storage;
};

}  // namespace

// The name here becomes part of the init function that Python looks for on import, so it has to
// match the name of the built extension file.
PYBIND11_MODULE(_quorvel, module) {
    module.attr("__version__") = QUORVEL_VERSION;
    module.doc() =
        "Quorvel: a trie of bit strings, its frozen form (a set or a map saved as one block of bytes and "
        "read where it lies), and IpMap, a frozen table from IPv4 and IPv6 networks to values. The bytes "
        "are those the C++ library and prefix-filter --save write.";

    // std::invalid_argument and std::length_error become ValueError and
    // std::out_of_range IndexError, as pybind11 translates them; files raise
    // OSError where they are opened.
    py::class_<PyTrie>(module, "Trie",
                       "A set of bit strings that changes. Keys are bytes, str (as UTF-8) or (bytes, bits).")
        .def(py::init<>())
        .def("insert", &PyTrie::insert, py::arg("key"), "Adds the key; True when it was not there.")
        .def("erase", &PyTrie::erase, py::arg("key"), "Removes the key; True when it was there.")
        .def("__contains__", &PyTrie::contains)
        .def("__len__", &PyTrie::size)
        .def("__iter__", [](const PyTrie& trie) { return py::iter(trie.keys()); })
        .def("keys", &PyTrie::keys, "The keys in key order.")
        .def("with_prefix", &PyTrie::withPrefix, py::arg("prefix"),
             "The keys that begin with the prefix, the prefix itself included, in key order.")
        .def("longest_prefix", &PyTrie::longestPrefix, py::arg("key"),
             "The longest stored key that is a prefix of the key (the key included), or None.")
        .def(py::pickle([](const PyTrie& trie) { return trie.keys(); },
                        [](const py::list& keys) {
                            PyTrie trie;
                            // The pickled state is the list from keys(), in the two forms that
                            // keyFrom reads, so a key of 12 bits survives as (bytes, 12). The trie
                            // is built anew from it, key by key.
                            for (const py::handle& key : keys) trie.insert(key);
                            return trie;
                        }));

    // Registers one frozen class. The value passed as `kind` is not used; it lets the compiler
    // deduce the type. The inner functions capture `withValues` by value because they live on in
    // the module after this call has returned.
    const auto frozenClass = [&](auto kind, const char* name, bool withValues, const char* doc) {
        using Kind = decltype(kind);
        py::class_<Kind> frozen(module, name, doc);
        frozen
            .def(py::init(
                     [withValues](const py::iterable& entries) { return PyFrozen::build<Kind>(entries, withValues); }),
                 py::arg(withValues ? "items" : "keys"))
            .def_static(
                "open",
                [](const py::handle& path) { return PyFrozen::fromStorage<Kind>(Storage::fromFile(pathFrom(path))); },
                py::arg("path"),
                "A saved file (str, bytes or os.PathLike), read whole and checked; ValueError for bytes that fail "
                "the check.")
            .def_static(
                "from_bytes",
                [](const py::handle& data) { return PyFrozen::fromStorage<Kind>(Storage::copyOf(bufferBytes(data))); },
                py::arg("data"), "Saved bytes from any contiguous buffer, copied and checked.")
            .def(py::pickle([](const Kind& set) { return set.bytes(); },
                            [](const py::bytes& bytes) {
                                // Unpickling takes the same way in as from_bytes, so the state
                                // goes through the same view call and not straight into the
                                // object.
                                return PyFrozen::fromStorage<Kind>(Storage::copyOf(bytes.cast<std::string>()));
                            }))
            .def("bytes", &PyFrozen::bytes, "The whole form, to be saved.")
            .def(
                "save", [](const Kind& set, const py::handle& path) { set.save(pathFrom(path)); }, py::arg("path"))
            .def("__len__", &PyFrozen::size)
            .def("__contains__", &PyFrozen::contains)
            .def("find", &PyFrozen::find, py::arg("key"), "The key's ordinal, its place in key order, or None.")
            .def(
                "key_at", [](const Kind& set, std::size_t ordinal) { return set.keyAt(ordinal); }, py::arg("ordinal"))
            .def(
                "longest_match",
                [withValues](const Kind& set, const py::handle& key) -> py::object {
                    const std::optional<std::size_t> ordinal = set.longestMatch(key);
                    if (!ordinal) return py::none();
                    // A set answers with the bare key and a map with (key, value), under one
                    // method name; the docstring is chosen by the same flag.
                    if (!withValues) return set.keyAt(*ordinal);
                    return py::make_tuple(set.keyAt(*ordinal), set.valueAt(*ordinal));
                },
                py::arg("key"),
                withValues ? "The longest stored prefix of the key and its value, (key, value), or None."
                           : "The longest stored prefix of the key, or None.")
            .def(
                "with_prefix",
                [](const Kind& set, const py::handle& prefix) {
                    const auto [first, end] = set.prefixRange(prefix);
                    py::list out;
                    // first equal to end, when nothing has the prefix, gives an empty list and no
                    // error.
                    for (std::size_t i = first; i < end; ++i) out.append(set.keyAt(i));
                    return out;
                },
                py::arg("prefix"), "The keys that begin with the prefix, in key order.")
            .def("__iter__", [](const Kind& set) {
                // The keys are gathered into a list first, so the iterator holds that list and
                // does not refer to the set; a long set is paid for in full at the start of a
                // loop.
                py::list keys;
                for (std::size_t i = 0; i < set.size(); ++i) keys.append(set.keyAt(i));
                return py::iter(keys);
            });
        // These three are added for the map alone, so indexing a FrozenSet is Python's usual
        // TypeError and not a lookup of an empty value.
        if (withValues) {
            frozen.def("__getitem__", &PyFrozen::getItem)
                .def("get", &PyFrozen::get, py::arg("key"), py::arg("default") = py::none())
                .def("items", [](const Kind& set) {
                    py::list items;
                    // Goes by ordinal, so the pairs come in key order and not in the order they
                    // were given to the constructor.
                    for (std::size_t i = 0; i < set.size(); ++i)
                        items.append(py::make_tuple(set.keyAt(i), set.valueAt(i)));
                    return items;
                });
        }
    };
    frozenClass(PyFrozenSet{}, "FrozenSet", false,
                "A frozen set of keys, built once from any iterable (sorted inside), saved and read back.");
    frozenClass(PyFrozenMap{}, "FrozenMap", true,
                "A frozen map from keys to bytes values, built once from (key, value) pairs in any order (the "
                "last of equal keys kept), saved and read back.");

    py::class_<PyIpMap>(module, "IpMap",
                        "A frozen table from IPv4 and IPv6 networks to str values: the longest network that holds "
                        "an address answers, an IPv4-mapped address as its IPv4 address.")
        .def_static("build", &PyIpMap::build, py::arg("entries"), py::arg("merge") = false,
                    py::arg("mapped_apart") = false, py::arg("ipv4_aliases") = false, py::arg("metadata") = py::none(),
                    "From (network, value) pairs in any order: a network 'a/len', a range 'a-b', an address, or "
                    "an ipaddress object. merge=True joins neighbours of one value (the same answers, fewer "
                    "bytes); mapped_apart=True keeps ::ffff:0:0/96 as IPv6 networks and answers mapped "
                    "addresses from them alone; ipv4_aliases=True answers ::a.b.c.d, 6to4 and Teredo "
                    "addresses as the IPv4 address they carry, as MaxMind's databases do; metadata, a dict, is "
                    "what the table says of itself (database_type, languages, description, build_epoch, ...). "
                    "A value is str or bytes, or a record: dict, list, int, float, bool. ValueError names a "
                    "bad entry by number.")
        .def_static(
            "open", [](const py::handle& path) { return PyIpMap::fromStorage(Storage::fromFile(pathFrom(path))); },
            py::arg("path"), "A saved table (str, bytes or os.PathLike), read whole; its checksum checked.")
        .def_static(
            "from_bytes",
            [](const py::handle& data) { return PyIpMap::fromStorage(Storage::copyOf(bufferBytes(data))); },
            py::arg("data"), "A saved table from any contiguous buffer, copied and checked.")
        .def(py::pickle(
            [](const PyIpMap& map) { return map.bytes(); },
            [](const py::bytes& bytes) { return PyIpMap::fromStorage(Storage::copyOf(bytes.cast<std::string>())); }))
        .def("bytes", &PyIpMap::bytes)
        .def("save", &PyIpMap::save, py::arg("path"))
        .def("verify", &PyIpMap::verify, "The full check: the table is made again from its entries.")
        .def("__len__", &PyIpMap::size)
        .def("metadata", &PyIpMap::metadata, "What the table says of itself, a dict, or None.")
        .def_property_readonly("holds_records", &PyIpMap::holdsRecords,
                               "True when the values are records, given as dicts and lists.")
        .def("__getitem__", &PyIpMap::getItem)
        .def("__contains__", &PyIpMap::contains)
        .def("get", &PyIpMap::get, py::arg("address"), py::arg("default") = py::none())
        .def("lookup", &PyIpMap::lookup, py::arg("address"),
             "The longest network that holds the address and its value, (network, value), or None.")
        .def("covers", &PyIpMap::covers, py::arg("network"), "True when one entry holds all of the network.")
        .def("overlaps", &PyIpMap::overlaps, py::arg("network"), "True when an entry holds some of the network.")
        .def("items", &PyIpMap::items, "The entries (network, value) in order.")
        .def("__iter__", [](const PyIpMap& map) { return py::iter(map.items()); })
        .def("factorize", &PyIpMap::factorize, py::arg("addresses"), py::arg("version") = py::none(),
             py::arg("errors") = "raise",
             "As pandas.factorize: (codes, values), codes an int32 numpy array of each address's index "
             "among values, in the order they first answer, -1 for none.")
        .def("contains_many", &PyIpMap::containsMany, py::arg("addresses"), py::arg("version") = py::none(),
             py::arg("errors") = "raise", "A numpy bool array: whether a network holds each address.")
        .def("lookup_many", &PyIpMap::lookupMany, py::arg("addresses"), py::arg("version") = py::none(),
             py::arg("errors") = "raise",
             "The value of each address, or None: from an iterable of str or ipaddress addresses, or a buffer of "
             "packed ones (a uint32 array of IPv4 numbers, '>u4' for network order, 16-byte items for IPv6, "
             "raw bytes with version=4 or 6). A row that is no address raises ValueError naming it "
             "(errors='raise'), or answers None (errors='coerce'). Text is parsed and the table walked with the GIL "
             "released.");
}
