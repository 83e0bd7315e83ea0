// Which of a list's networks a run takes (--label): by their labels, or, in
// a table of records, by one field of each network's record.
#ifndef QUORVEL_PREFIX_FILTER_LABEL_CHOICE_H
#define QUORVEL_PREFIX_FILTER_LABEL_CHOICE_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quorvel/ip.h>

#include "network_set.h"

namespace netfilter {

// One --label's text. A table of records reads it as PATH=VALUE[,VALUE...],
// PATH being keys and array indexes joined by dots (country.iso_code,
// subdivisions.0.iso_code); any other list as VALUE[,VALUE...], the labels
// it takes.
class LabelChoice {
public:
    explicit LabelChoice(std::string_view text);
    // What no list could take, as a message: a value that cannot be printed
    // as a label (a '#', a control character, blanks at its ends). Empty
    // when the text is fine.
    static std::string problemOf(std::string_view text);

    bool takesLabel(std::string_view label) const;
    // The record's field as a label, when it is one of the values: a
    // string as it is, a number or a boolean as JSON writes it. A map, an
    // array or bytes are never taken.
    std::optional<std::string> fieldTaken(const quorvel::Record& record) const;
    // For a table of records: false when the text names no field.
    bool namesField() const { return !path.empty(); }
    const std::string& text() const { return whole; }

private:
    std::string whole;
    std::vector<std::string> labels;       // the text as labels
    std::vector<std::string> path;         // before the first '=', split at dots
    std::vector<std::string> fieldValues;  // after it
};
using LabelChoices = std::vector<LabelChoice>;

// The list, once finished, keeps only the networks that some choice takes
// by their labels (`choices` must outlive the list's finish()).
void keepChosen(const LabelChoices& choices, NetworkList& list);
// A table of records as list lines, each network's label the field some
// choice takes; with no choice, every network and no label. The networks of
// IPv4's aliases are the table's answers, not its networks, and are not
// added. Throws std::invalid_argument when a choice names no field.
void addRecords(const quorvel::IpMap& table, const LabelChoices& choices, NetworkList& list);

}  // namespace netfilter

#endif
