// Records: JSON read and written back, every type through a table's bytes,
// random trees held to the trees they were built from, what repeats kept
// once, and damaged bytes that end in an answer or a FormatError.
#include <quorvel/ip.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/ip_damage.h"

namespace {

using quorvel::IpMap;
using quorvel::Record;
using quorvel::RecordType;
using quorvel::RecordValue;

// A record as a table of one network answers it.
struct OneRecord {
    explicit OneRecord(const RecordValue& value) {
        IpMap::Builder builder;
        builder.add("192.0.2.0/24", value);
        map = builder.finish();
    }
    Record record() const { return map.lookup("192.0.2.1")->record; }
    IpMap map;
};

// JSON in, the same JSON out (written the one way), and the tree again.
TEST(Record, JsonOfEveryTypeComesBackAsWritten) {
    const std::pair<const char*, const char*> kCases[] = {
        {R"({"a":1})", R"({"a":1})"},
        {R"( { "country" : { "iso_code" : "DE" } } )", R"({"country":{"iso_code":"DE"}})"},
        {R"({"lat":52.52,"lon":-13.4,"tiny":5e-324,"big":1.7976931348623157e308})",
         R"({"lat":52.52,"lon":-13.4,"tiny":5e-324,"big":1.7976931348623157e+308})"},
        {R"({"n":[0,255,256,65535,65536,4294967295,4294967296,18446744073709551615,18446744073709551616]})",
         R"({"n":[0,255,256,65535,65536,4294967295,4294967296,18446744073709551615,18446744073709551616]})"},
        {R"([340282366920938463463374607431768211455,1329227995784915872903807060280344575])",
         R"([340282366920938463463374607431768211455,1329227995784915872903807060280344575])"},
        {R"([-1,-2147483648,2147483647])", R"([-1,-2147483648,2147483647])"},
        {R"([true,false,[],{},""])", R"([true,false,[],{},""])"},
        {R"(["quote \" backslash \\ slash \/ tab \t nl \n", "\u00e9\u4e2d\ud83d\ude00"])",
         "[\"quote \\\" backslash \\\\ slash / tab \\u0009 nl \\u000a\",\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"]"},
        {R"("a string alone")", R"("a string alone")"},
        {R"({"subdivisions":[{"iso_code":"BE","names":{"en":"Berlin"}},{"iso_code":"X"}]})",
         R"({"subdivisions":[{"iso_code":"BE","names":{"en":"Berlin"}},{"iso_code":"X"}]})"},
    };
    for (const auto& [json, written] : kCases) {
        const RecordValue value = RecordValue::fromJson(json);
        const OneRecord one(value);
        EXPECT_EQ(one.record().toJson(), written) << json;
        EXPECT_EQ(one.record().toValue(), value) << json;
        EXPECT_EQ(RecordValue::fromJson(written), value) << json;
        one.map.verify();
    }
}

TEST(Record, JsonThatIsNoRecordIsRefusedAtItsByte) {
    const std::pair<const char*, const char*> kCases[] = {
        {"null", "byte 0: null"},
        {R"({"a":1,"a":2})", "byte 7: the key \"a\" twice"},
        {R"({"a":1} x)", "byte 8: text after the value"},
        {R"({"a":01})", "a leading zero"},
        {R"({"a":1.})", "a fraction without digits"},
        {R"({"a":1e})", "an exponent without digits"},
        {R"({1:2})", "a key that is not a string"},
        {R"({"a" 1})", "no ':' after a key"},
        {R"([1 2])", "no ',' or ']'"},
        {R"("\x")", "an unknown escape"},
        {R"("\ud800")", "a high surrogate alone"},
        {R"("\udc00")", "a low surrogate alone"},
        {"\"tab\there\"", "a control character"},
        {R"("open)", "a string without its end"},
        {"340282366920938463463374607431768211456", "past 2^128 - 1"},
        {"-2147483649", "below -2^31"},
        {"", "no value"},
        {"nope", "not a JSON value"},
    };
    for (const auto& [json, said] : kCases) {
        try {
            static_cast<void>(RecordValue::fromJson(json));
            ADD_FAILURE() << json << " was taken";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(said), std::string::npos) << json << ": " << error.what();
        }
    }
    std::string deep;
    for (int i = 0; i < 66; ++i) deep += '[';
    EXPECT_THROW(RecordValue::fromJson(deep + "1" + std::string(66, ']')), std::invalid_argument);
}

// Every accessor answers only for its own type; a missing key, an index
// past the end, a key of a string: empty, never a throw.
TEST(Record, AccessorsAnswerTheirOwnTypeAndNothingElse) {
    RecordValue::Map entries;
    entries.emplace_back("s", RecordValue::string("text"));
    entries.emplace_back("b", RecordValue::bytes(std::string("\0\xff", 2)));
    entries.emplace_back("d", RecordValue::ofDouble(-0.5));
    entries.emplace_back("f", RecordValue::ofFloat(0.25f));
    entries.emplace_back("u16", RecordValue::uint16(65535));
    entries.emplace_back("u32", RecordValue::uint32(4000000000u));
    entries.emplace_back("u64", RecordValue::uint64(~std::uint64_t{0}));
    entries.emplace_back("u128", RecordValue::uint128(1, 2));
    entries.emplace_back("i32", RecordValue::int32(-7));
    entries.emplace_back("t", RecordValue::boolean(true));
    entries.emplace_back("a", RecordValue::array({RecordValue::uint32(1), RecordValue::string("two")}));
    const OneRecord one(RecordValue::map(entries));
    const Record r = one.record();
    ASSERT_EQ(r.type(), RecordType::map);
    EXPECT_EQ(r.size(), entries.size());
    EXPECT_EQ(r["s"].asString(), std::optional<std::string_view>("text"));
    EXPECT_EQ(r["b"].asBytes(), std::optional<std::string_view>(std::string_view("\0\xff", 2)));
    EXPECT_EQ(r["d"].asDouble(), -0.5);
    EXPECT_EQ(r["f"].asDouble(), 0.25);
    EXPECT_EQ(r["f"].type(), RecordType::floatValue);
    EXPECT_EQ(r["u16"].asUint(), 65535u);
    EXPECT_EQ(r["u32"].asInt(), 4000000000);
    EXPECT_EQ(r["u64"].asUint(), ~std::uint64_t{0});
    EXPECT_EQ(r["u64"].asInt(), std::nullopt);
    EXPECT_EQ(r["u128"].asUint128(), std::make_pair(std::uint64_t{1}, std::uint64_t{2}));
    EXPECT_EQ(r["u128"].asUint(), std::nullopt);
    EXPECT_EQ(r["i32"].asInt(), -7);
    EXPECT_EQ(r["i32"].asUint(), std::nullopt);
    EXPECT_EQ(r["t"].asBool(), true);
    EXPECT_EQ(r["a"][1].asString(), std::optional<std::string_view>("two"));
    // Of another type, or not there.
    EXPECT_EQ(r["s"].asDouble(), std::nullopt);
    EXPECT_EQ(r["d"].asString(), std::nullopt);
    EXPECT_EQ(r["t"].asUint(), std::nullopt);
    EXPECT_EQ(r["u16"].asBool(), std::nullopt);
    EXPECT_TRUE(r["missing"].empty());
    EXPECT_TRUE(r["missing"]["deeper"][3].empty());
    EXPECT_TRUE(r["s"]["key of a string"].empty());
    EXPECT_TRUE(r["a"][2].empty());
    EXPECT_TRUE(r["a"][-1].empty());
    EXPECT_TRUE(r[0].empty());  // a map has no index
    EXPECT_EQ(r["missing"].asString(), std::nullopt);
    EXPECT_EQ(r["missing"].size(), 0u);
    // Iteration gives the entries in the order given.
    std::vector<std::string> keys;
    for (const auto& entry : r) keys.emplace_back(entry.key);
    ASSERT_EQ(keys.size(), entries.size());
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], entries[i].first);
    // A table of strings answers records of its strings.
    IpMap::Builder strings;
    strings.add("10.0.0.0/8", "ten");
    const IpMap plain = strings.finish();
    EXPECT_FALSE(plain.holdsRecords());
    EXPECT_EQ(plain.lookup("10.1.2.3")->record.asString(), std::optional<std::string_view>("ten"));
    EXPECT_EQ(plain.lookup("10.1.2.3")->record.toJson(), "\"ten\"");
}

// Random trees of the shapes GeoIP records have (maps of maps, arrays of
// maps, names per language), a few shared whole and many sharing parts,
// over thousands of networks: each answers its own tree, the table is the
// one its entries make, and what repeats is kept once.
RecordValue randomValue(std::mt19937& random, int depth) {
    const char* const kKeys[] = {"country", "city", "names", "en", "de", "iso_code", "location", "subdivisions"};
    const char* const kWords[] = {"DE", "FR", "Berlin", "Paris", "Germany", "France", "x"};
    const int kind = depth > 3 ? static_cast<int>(random() % 6) : static_cast<int>(random() % 9);
    switch (kind) {
        case 0:
            return RecordValue::string(kWords[random() % 7]);
        case 1:
            return RecordValue::uint32(static_cast<std::uint32_t>(random() % 3 == 0 ? random() : random() % 300));
        case 2:
            return RecordValue::ofDouble(static_cast<double>(static_cast<int>(random() % 18000)) / 100.0 - 90.0);
        case 3:
            return RecordValue::boolean(random() % 2 == 0);
        case 4:
            return RecordValue::int32(static_cast<std::int32_t>(random()) / 7);
        case 5:
            return RecordValue::uint128(random() % 2, random());
        case 6:
        case 7: {
            RecordValue::Map entries;
            for (std::size_t n = random() % 4, i = 0; i < n; ++i) {
                const std::string key =
                    kKeys[(random() % 8 + i) % 8] + std::string(i == 0 ? "" : "_") + (i == 0 ? "" : std::to_string(i));
                entries.emplace_back(key, randomValue(random, depth + 1));
            }
            return RecordValue::map(entries);
        }
        default: {
            RecordValue::Array elements;
            for (std::size_t n = random() % 3; n > 0; --n) elements.push_back(randomValue(random, depth + 1));
            return RecordValue::array(elements);
        }
    }
}

TEST(Record, RandomTreesComeBackFromTheTableAsBuilt) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::mt19937 random(seed);
        std::vector<RecordValue> trees;
        const RecordValue country =
            RecordValue::fromJson(R"({"iso_code":"DE","names":{"en":"Germany","de":"Deutschland"}})");
        for (int i = 0; i < 200; ++i) {
            RecordValue::Map entries;
            entries.emplace_back("country", country);
            entries.emplace_back("extra", randomValue(random, 0));
            trees.push_back(i % 5 == 0 ? randomValue(random, 0) : RecordValue::map(entries));
        }
        IpMap::Builder builder(IpMap::Options{seed % 2 == 0, false, false});
        std::vector<std::size_t> chosen;
        std::size_t unshared = 0;
        for (std::uint32_t n = 0; n < 3000; ++n) {
            const std::size_t pick = random() % trees.size();
            chosen.push_back(pick);
            builder.add(quorvel::IpNetwork(quorvel::IpAddress::v4(0x0A000000u + (n << 8)), 24), trees[pick]);
            unshared += quorvel::detail::encodeRecord(trees[pick]).size();
        }
        const IpMap map = builder.finish();
        ASSERT_TRUE(map.holdsRecords());
        for (std::uint32_t n = 0; n < chosen.size(); ++n) {
            const auto hit = map.lookup(quorvel::IpAddress::v4(0x0A000000u + (n << 8) + 7));
            ASSERT_TRUE(hit.has_value()) << n;
            ASSERT_EQ(hit->record.toValue(), trees[chosen[n]]) << n;
            ASSERT_EQ(map.recordOf(hit->value).toJson(), hit->record.toJson()) << n;
        }
        map.verify();
        // Each distinct record once, and what repeats among them (the
        // country's map, keys) once: fewer bytes than the distinct records
        // written out whole.
        std::vector<bool> seen(trees.size(), false);
        std::size_t distinct = 0;
        for (const std::size_t pick : chosen) {
            if (!seen[pick]) distinct += quorvel::detail::encodeRecord(trees[pick]).size();
            seen[pick] = true;
        }
        const auto* header = reinterpret_cast<const unsigned char*>(map.bytes().data());
        const std::size_t kept = quorvel::detail::load32(header + 28) + quorvel::detail::load32(header + 36);
        EXPECT_LT(kept, distinct * 7 / 10) << kept << " of " << distinct;
        EXPECT_LT(distinct, unshared);
    }
}

// Strings added before a record, and after it, answer as records of their
// strings; the later add of a network wins; equal records are one value.
TEST(Record, StringsBeforeAndAfterARecordAreRecordsOfTheirStrings) {
    IpMap::Builder builder;
    builder.add("10.0.0.0/8", "ten").add("10.1.0.0/16", "first");
    builder.add("192.0.2.0/24", RecordValue::fromJson(R"({"a":[1,2]})"));
    builder.add("10.1.0.0/16", RecordValue::fromJson(R"({"a":[1,2]})")).add("172.16.0.0/12", "later");
    const IpMap map = builder.finish();
    EXPECT_EQ(map.lookup("10.2.3.4")->record.toJson(), "\"ten\"");
    EXPECT_EQ(map.lookup("10.1.3.4")->record.toJson(), R"({"a":[1,2]})");
    EXPECT_EQ(map.lookup("172.16.3.4")->record.toJson(), "\"later\"");
    EXPECT_EQ(map.valueCount(), 3u);
    map.verify();
    IpMap::Builder none(IpMap::Options{false, false, false, true});
    EXPECT_TRUE(none.finish().holdsRecords());
    IpMap::Builder tooDeep;
    RecordValue value = RecordValue::uint32(1);
    for (int i = 0; i < 70; ++i) value = RecordValue::array({value});
    EXPECT_THROW(tooDeep.add("10.0.0.0/8", value), std::invalid_argument);
}

// What a table says of itself: kept in its checked bytes, read without a
// lookup, made again by verify(); none where the builder was given none.
TEST(Record, MetadataIsKeptInTheTableAndReadWithoutALookup) {
    const RecordValue metadata =
        RecordValue::fromJson(R"({"database_type":"GeoIP2-City","languages":["en","de"],"description":{"en":"a test"},)"
                              R"("build_epoch":1767225600,"extra":{"source":"here"}})");
    for (const bool records : {false, true}) {
        IpMap::Builder builder;
        builder.metadata(metadata).add("10.0.0.0/8", "ten");
        if (records) builder.add("192.0.2.0/24", RecordValue::fromJson(R"({"a":1})"));
        const IpMap map = builder.finish();
        EXPECT_EQ(map.metadata().toValue(), metadata);
        EXPECT_EQ(map.metadata()["database_type"].asString(), std::optional<std::string_view>("GeoIP2-City"));
        EXPECT_EQ(map.metadata()["build_epoch"].asUint(), 1767225600u);
        EXPECT_EQ(map.metadata()["languages"][1].asString(), std::optional<std::string_view>("de"));
        map.verify();
        std::string bytes(map.bytes());
        const IpMap again = IpMap::view(bytes.data(), bytes.size());
        EXPECT_EQ(again.metadata().toJson(), map.metadata().toJson());
    }
    IpMap::Builder plain;
    plain.add("10.0.0.0/8", "ten");
    const IpMap without = plain.finish();
    EXPECT_TRUE(without.metadata().empty());
    without.verify();
    IpMap::Builder wrong;
    EXPECT_THROW(wrong.metadata(RecordValue::string("not a map")), std::invalid_argument);
}

// Bytes no builder writes, each with its checksum made right: a map whose
// entry leads back to itself, pointers that double the tree at each level,
// a count past the bytes. Every walk ends, in an answer or a FormatError.
TEST(Record, HostilePoolsEndInAnAnswerOrAFormatError) {
    IpMap::Builder builder;
    const RecordValue shared = RecordValue::fromJson(R"({"k":"a shared value","n":[1,2,3]})");
    builder.add("10.0.0.0/8", RecordValue::fromJson(R"({"x":1})"));
    builder.add("192.0.2.0/24", RecordValue::map({{"a", shared}, {"b", shared}}));
    const std::string good(builder.finish().bytes());
    const std::size_t poolAt =
        good.size() - quorvel::detail::load32(reinterpret_cast<const unsigned char*>(good.data()) + 36);
    ASSERT_LT(poolAt, good.size());
    for (std::size_t at = poolAt; at < good.size(); ++at) {
        for (const unsigned char flip : {0x01, 0x10, 0x80, 0xFF}) {
            std::string bytes = good;
            bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) ^ flip);
            quorvel_test::fixChecksum(bytes);
            const IpMap map = IpMap::view(bytes.data(), bytes.size());
            for (const char* address : {"10.1.1.1", "192.0.2.1"}) {
                const auto hit = map.lookup(address);
                ASSERT_TRUE(hit.has_value());
                try {
                    static_cast<void>(hit->record.toJson());
                    static_cast<void>(hit->record.toValue());
                } catch (const quorvel::FormatError&) {
                }
                for (const auto& entry : hit->record) static_cast<void>(entry.value["k"]["n"][1].asUint());
            }
        }
    }
    // A pool of arrays, each of two pointers to the one before: 2^40 values
    // when followed, refused after a million.
    std::string pool;
    quorvel::detail::appendNumber(pool, quorvel::detail::kTagUint32, 7);
    std::size_t previous = 0;
    for (int level = 0; level < 40; ++level) {
        std::string body;
        quorvel::detail::appendPointer(body, previous);
        quorvel::detail::appendPointer(body, previous);
        previous = pool.size();
        quorvel::detail::appendContainer(pool, quorvel::detail::kTagArray, 2, body);
    }
    std::string root;
    quorvel::detail::appendPointer(root, previous);
    const Record doubling = Record::of(root, pool);
    EXPECT_EQ(doubling[0][1][0].type(), RecordType::array);
    EXPECT_THROW(doubling.toJson(), quorvel::FormatError);
    EXPECT_THROW(doubling.toValue(), quorvel::FormatError);
    // A map whose value leads to the map itself: refused at 64 levels.
    std::string loop;
    std::string body;
    quorvel::detail::appendText(body, quorvel::detail::kTagString, "self");
    quorvel::detail::appendPointer(body, 0);
    quorvel::detail::appendContainer(loop, quorvel::detail::kTagMap, 1, body);
    const Record looping = Record::of(loop, loop);
    EXPECT_EQ(looping["self"]["self"]["self"].type(), RecordType::map);
    EXPECT_THROW(looping.toJson(), quorvel::FormatError);
    // A count past the bytes, a pointer past the pool, a pointer to a pointer.
    EXPECT_TRUE(Record::of("\x1b\x05", "").empty());
    EXPECT_TRUE(Record::of("\xd1\x09", "abc").empty());
    std::string toPointer;
    quorvel::detail::appendPointer(toPointer, 0);
    EXPECT_TRUE(Record::of(toPointer, toPointer).empty());
}

}  // namespace
