#pragma once
// The local time zone as an immutable table of its UTC-offset changes, so that converting between UTC and
// local time takes no lock and no system call. (The C library's conversions take its global time-zone
// lock on every call, and mktime also looks at /etc/localtime again each time when TZ is unset.)

#include <cstdint>
#include <vector>

namespace timefmt {

// A calendar date and time of day, without a zone.
struct CivilTime {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// A local calendar time with its offset east of UTC in seconds.
struct LocalTime {
    CivilTime civil;
    int offset = 0;
};

class Zone {
  public:
    // The zone the C library has now: TZ (a zone name, a file or a POSIX rule), or /etc/localtime when TZ is
    // unset. Asks the C library (after tzset) for the offsets of the years 1900 to 2099 and keeps every
    // change; changes that are undone within a day are not seen. Takes some milliseconds.
    static Zone FromCLibrary();

    // The process's local zone, read from the C library on first use; later changes of TZ are not seen.
    static const Zone& Local();

    // Seconds since the epoch as local time (what localtime_r gives).
    LocalTime ToLocal(int64_t unix_seconds) const;

    // Local time as seconds since the epoch (what mktime gives with tm_isdst = -1): fields out of range
    // carry over into the next larger one; a time skipped by a change is read with the offset before it
    // (02:30 on a spring-forward night at 02:00 is 03:30 summer time); a time that occurs twice is its first
    // occurrence, where mktime's choice depends on its previous call.
    int64_t ToUnix(const CivilTime& local) const;

    // Outside the table's years both directions ask the C library, with the zone it has then.

  private:
    struct Change {
        int64_t at;        // first second of the new offset, UTC
        int64_t local_at;  // the first local time read with the new offset: at plus the larger of both offsets
        int offset;
    };
    int first_offset_ = 0;
    std::vector<Change> changes_;
    bool local_ordered_ = true;  // false when two changes are too close to order their local times
};

}  // namespace timefmt
