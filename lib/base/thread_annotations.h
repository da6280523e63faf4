// GUARDED_BY marks a field as read and written only with the named mutex
// held, as LevelDB and Abseil mark theirs. GCC has no lock analysis, so the
// mark is for the reader; keep it true.
#pragma once

#ifndef GUARDED_BY
#define GUARDED_BY(mu)
#endif
