/*
 * Reads each --label text in two ways at once, as plain labels and as a field path with values,
 * and applies whichever reading suits the list. For a labelled list, keepChosen hands the list a
 * test that asks each choice in turn. For a table of records, addRecords walks each network's
 * record down the path, turns the field found there into text, compares it with the values and
 * adds the network as a list line carrying that text as its label.
 */
#include "label_choice.h"

#include <stdexcept>

#include "list_line.h"

namespace netfilter {
namespace {

// Empty parts are kept, so "a,,b" gives "a", "" and "b", and an empty text gives one empty part;
// the result is never empty.
std::vector<std::string> split(std::string_view text, char at) {
    std::vector<std::string> parts;
    for (;;) {
        const std::size_t end = text.find(at);
        parts.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) return parts;
        text.remove_prefix(end + 1);
    }
}

bool isIndex(const std::string& key) {
    // At most nine digits: 999999999 fits even a 32-bit unsigned long, so std::stoul cannot throw
    // in fieldAt.
    return !key.empty() && key.size() <= 9 && key.find_first_not_of("0123456789") == std::string::npos;
}

// The value at `path` inside `record`: map keys and array indexes.
quorvel::Record fieldAt(quorvel::Record record, const std::vector<std::string>& path) {
    for (const std::string& key : path) {
        // Digits index only an array; in a map, "0" is looked up as a key.
        if (record.type() == quorvel::RecordType::array && isIndex(key)) {
            record = record[static_cast<std::size_t>(std::stoul(key))];
        } else {
            record = record[key];
        }
    }
    return record;
}

std::optional<std::string> labelOfField(const quorvel::Record& field) {
    switch (field.type()) {
        case quorvel::RecordType::none:
        case quorvel::RecordType::map:
        case quorvel::RecordType::array:
        case quorvel::RecordType::bytes:
            return std::nullopt;
        case quorvel::RecordType::string:
            return std::string(*field.asString());
        default:
            return field.toJson();
    }
}

bool holds(const std::vector<std::string>& values, std::string_view value) {
    for (const std::string& one : values) {
        if (one == value) return true;
    }
    return false;
}

}  // namespace

LabelChoice::LabelChoice(std::string_view text) : whole(text), labels(split(text, ',')) {
    const std::size_t equals = text.find('=');
    // Without a path, both field vectors stay empty and namesField() is false. "a.b=X,Y" gives the
    // path a, b and the values X, Y, while labels holds "a.b=X" and "Y".
    if (equals == std::string_view::npos || equals == 0) return;
    path = split(text.substr(0, equals), '.');
    fieldValues = split(text.substr(equals + 1), ',');
}

std::string LabelChoice::problemOf(std::string_view text) {
    for (const std::string& value : split(text, ',')) {
        // holdsControlCharacter lets one final carriage return pass; the isBlank test on the last
        // character catches it.
        if (value.find('#') != std::string::npos || holdsControlCharacter(value) ||
            (!value.empty() && (isBlank(value.front()) || isBlank(value.back()))))
            return "invalid label " + quoted(value) + ": a label holds no '#', control character or blanks at its ends";
    }
    return {};
}

// A field's values are labels too, so that one --label chooses from a table
// of records and from a list labelled by that field alike.
bool LabelChoice::takesLabel(std::string_view label) const { return holds(labels, label) || holds(fieldValues, label); }

std::optional<std::string> LabelChoice::fieldTaken(const quorvel::Record& record) const {
    std::optional<std::string> label = labelOfField(fieldAt(record, path));
    if (!label || !holds(fieldValues, *label)) return std::nullopt;
    return label;
}

void keepChosen(const LabelChoices& choices, NetworkList& list) {
    list.keepOnly([&choices](std::string_view label) {
        for (const LabelChoice& choice : choices) {
            if (choice.takesLabel(label)) return true;
        }
        return false;
    });
}

void addRecords(const quorvel::IpMap& table, const LabelChoices& choices, NetworkList& list) {
    for (const LabelChoice& choice : choices) {
        // Every choice is checked before the first add, so a throw leaves the list as it was.
        if (!choice.namesField())
            throw std::invalid_argument("a table of records, and --label=" + quoted(choice.text()) +
                                        " names no field: PATH=VALUE[,VALUE...]");
    }
    char text[kNetworkTextMax];
    std::string line;
    for (const auto& [network, value] : table) {
        const std::string_view own(text, patternTextInto(network, text));
        if (choices.empty()) {
            list.add(network, own);
            continue;
        }
        const quorvel::Record record = table.recordOf(value);
        for (const LabelChoice& choice : choices) {
            const std::optional<std::string> label = choice.fieldTaken(record);
            if (!label) continue;
            line.assign(own);
            if (!label->empty()) line.append(" ").append(*label);
            list.add(network, line);
            // The first choice that takes the record settles it, so a network is added once even
            // when several choices match.
            break;
        }
    }
}

}  // namespace netfilter
