// The finder as it is built where there are no vectors: the byte loops.
#define QUORVEL_IP_TEXT_BYTE_LOOPS 1
#define QUORVEL_FINDER_ANSWERS answersWithByteLoops
#include "finder_answers_body.h"
