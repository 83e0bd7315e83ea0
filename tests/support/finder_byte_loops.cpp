// The finder as it is built where there are no vectors: the byte loops.
#define QUORVEL_PREFIX_FILTER_BYTE_LOOPS 1
#define QUORVEL_FINDER_ANSWERS answersWithByteLoops
#include "finder_answers_body.h"
