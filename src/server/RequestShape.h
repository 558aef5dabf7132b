#pragma once

#include <string>

// How much JSON structure a request message may hold, told before it is
// parsed.
//
// A request is one flat object of texts (a number for "slot" at most). The
// JSON parser builds an object for every value it meets, several hundred
// bytes each, so a 1 MiB message of empty objects would cost hundreds of
// megabytes before any service could refuse it. This scan only counts.
class RequestShape {
public:
    // Objects and arrays inside each other, the request object itself counted.
    static const int MAX_DEPTH = 16;
    // Values in the message: every object and array, plus one for each
    // separating comma (so a flat object of N members counts N). Texts may be
    // as long as the message; brackets, commas and quotes inside them do not count.
    static const int MAX_VALUES = 1024;

    enum Verdict { FITS, TOO_DEEP, TOO_MANY_VALUES };

    // Whether `text`, if it is JSON at all, keeps within both bounds. Text
    // that is no JSON may fit; the parser refuses it afterwards.
    static Verdict check(const std::string& text);
    // The trace line for a verdict.
    static std::string describe(Verdict verdict);
};
