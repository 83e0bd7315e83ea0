// The finder as prefix-filter is built: on x86's vectors where there are.
#define QUORVEL_FINDER_ANSWERS answersWithVectors
#include "finder_answers_body.h"
