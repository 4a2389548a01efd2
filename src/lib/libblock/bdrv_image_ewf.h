/* Checks of EWF segment files that the disk-image driver makes before libewf
 * reads them: libewf sizes a chunk by the distance to the next table entry and
 * allocates that much, so one hostile entry would cost gigabytes per read. */
#pragma once
#include <stdint.h>

#include <vector>

namespace smif_ewf {

/* Chunk sizes are bounded by this; deflate may grow a chunk by a little. */
constexpr uint64_t max_stored_chunk(uint64_t chunk_size) { return chunk_size + chunk_size / 8 + 64; }

/* Walks the sections of the segment files (in segment order) and lists, in
 * ascending order, the chunks whose table entry puts them outside the file
 * or makes them larger than max_stored_chunk(chunk_size); *covered is the
 * number of chunks the tables found give an entry (libewf reads the others,
 * of a file cut before its tables, as damaged, and leaks a chunk buffer on
 * each). 0; -1 when a file cannot be read; -2 for a segment file of the EWF2
 * format (Ex01), whose tables this walk does not know: such an image is
 * refused, so that no EWF2 table entry reaches libewf unchecked. */
int bad_chunks(const char *const *names, int count, uint64_t chunk_size, std::vector<uint64_t> *bad, uint64_t *covered);

}  // namespace smif_ewf
