// Turns one row of the candidate query, read in binary format, into a CandidateRow: the
// columns in position order, each by the decoder of its target kind; the first failing
// column loses the whole row.
#pragma once

#include <span>

#include "matching/records.h"
#include "pg/binary.h"
#include "util/result.h"

namespace velmor::matching {

inline constexpr int kCandidateColumns = 16;

// One scratch slot per column, so a produced text (a uuid id, an integer status) stays valid
// while later columns are converted.
struct RowScratch {
  velmor::pg::TextScratch text[kCandidateColumns];
};

// The row's texts borrow from `fields` and `scratch`. A failure reads
// "column <position> (<column>): <reason>", e.g. "column 12 (u.name): cannot store NULL into text".
Result<CandidateRow> convertRow(std::span<const velmor::pg::Field, kCandidateColumns> fields,
                                RowScratch& scratch);

}  // namespace velmor::matching
