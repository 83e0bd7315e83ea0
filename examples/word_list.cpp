// A word list frozen with the hash table, the shape for a set that is asked
// mostly whether it holds a key: built from words in order, saved as bytes,
// read back where they lie, then asked.
#include <cstdio>
#include <string>
#include <string_view>

#include <quorvel/frozen.h>

int main() {
    FrozenQuorvel::Builder::IndexShape shape;
    shape.hashed = true;      // contains and find look words up in the hash table
    shape.handOverKeys = 16;  // a smaller match index, which longest matches still walk
    FrozenQuorvel::Builder builder(shape);
    for (const char* word : {"apple", "apricot", "banana", "cherry", "damson"}) builder.add(word);
    const std::string saved(builder.finish().bytes());  // what a program writes to a file

    const FrozenQuorvel words = FrozenQuorvel::view(saved.data(), saved.size());  // checked, then read in place
    for (const std::string_view asked : {"apricot", "apri", "cherry", "grape"}) {
        if (const auto ordinal = words.find(asked)) {
            std::printf("%.*s: word %zu of %zu\n", static_cast<int>(asked.size()), asked.data(), *ordinal + 1,
                        words.size());
        } else {
            std::printf("%.*s: not a word\n", static_cast<int>(asked.size()), asked.data());
        }
    }
    return words.indexShape().hashed ? 0 : 1;
}
