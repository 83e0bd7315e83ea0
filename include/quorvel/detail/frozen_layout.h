// The frozen form's bytes in parts: the probe, the reader, the searches,
// the verifier, the owned bytes and the writer. frozen.h includes them all through here.
#ifndef QUORVEL_DETAIL_FROZEN_LAYOUT_H
#define QUORVEL_DETAIL_FROZEN_LAYOUT_H

#include "frozen_probe.h"
#include "frozen_reader.h"
#include "frozen_search.h"
#include "frozen_verify.h"
#include "frozen_writer.h"
#include "owned_bytes.h"

#endif
