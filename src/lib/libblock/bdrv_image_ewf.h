/* Checks of EWF segment files that the disk-image driver makes before libewf
 * reads them: libewf sizes a chunk by the distance to the next table entry and
 * allocates that much, so one hostile entry would cost gigabytes per read. */
#pragma once
#include <stdint.h>

#include <vector>

#include "libpal/os/os_file.h"

namespace smif_ewf {

/* Chunk sizes are bounded by this; deflate may grow a chunk by a little. */
constexpr uint64_t max_stored_chunk(uint64_t chunk_size) { return chunk_size + chunk_size / 8 + 64; }

/* Walks the sections of the segment files, held open in files (in segment
 * order: the same descriptors libewf reads), and lists, in ascending order,
 * the chunks whose table entry puts them outside the file or makes them
 * larger than max_stored_chunk(chunk_size); *covered is the number of chunks
 * the tables found give an entry (libewf reads the others, of a file cut
 * before its tables, as damaged, and leaks a chunk buffer on each). Every
 * chunk libewf may read is then one of those walked. 0; -1 when a file cannot
 * be read; -2 for a segment file of the EWF2 format (Ex01), -3 for any other
 * kind of segment file, -4 for a segment whose header gives another number
 * than its place in the set: such a set is refused, so that no table entry
 * this walk did not judge reaches libewf. With seg_first, its entry i is the
 * first chunk the tables of segment i list (entry count: the chunk after
 * the last walked). With table_first, the first chunk of each table walked,
 * ascending: libewf reads a table whole when it first reads one of its
 * chunks. */
int bad_chunks(os_file_t *const *files, int count, uint64_t chunk_size, std::vector<uint64_t> *bad, uint64_t *covered,
               std::vector<uint64_t> *seg_first = nullptr, std::vector<uint64_t> *table_first = nullptr);

}  // namespace smif_ewf
