/*
 * Walks the raw text once, byte by byte, tracking only whether it is inside a string, and stops at
 * the first bound exceeded; brackets need not pair up by kind.
 */
#include "server/RequestShape.h"

// For example, {"a":[1,2]} reaches depth 2 and counts 3 values: two opening brackets and one
// comma.
RequestShape::Verdict RequestShape::check(const std::string& text) {
    int depth = 0;
    int values = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Without this skip an escaped quote would end the string early, and the text after it
            // would count as structure.
            if (c == '\\')
                ++i;  // the escaped character, a quote or a backslash included
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '{':
            case '[':
                if (++depth > MAX_DEPTH) return TOO_DEEP;
                if (++values > MAX_VALUES) return TOO_MANY_VALUES;
                break;
            case '}':
            case ']':
                // Stray closing brackets stop at zero; a negative depth would let later ones open
                // past the bound.
                if (depth > 0) --depth;
                break;
            case ',':
                if (++values > MAX_VALUES) return TOO_MANY_VALUES;
                break;
            default:
                break;
        }
    }
    return FITS;
}

std::string RequestShape::describe(Verdict verdict) {
    switch (verdict) {
        case TOO_DEEP:
            return "Request message nested deeper than " + std::to_string(MAX_DEPTH) + " levels";
        case TOO_MANY_VALUES:
            return "Request message with more than " + std::to_string(MAX_VALUES) + " values";
        default:
            return "Request message within its bounds";
    }
}
