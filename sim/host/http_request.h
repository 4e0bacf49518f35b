// An HTTP request line, as a web page's request starts: a page from
// anywhere may make the browser post to a local port (a no-cors fetch, a
// form), so the serial and control ports look for one in what a client
// sends first and turn such a client away.
//
// What is recognised is what a browser sends: one of the methods it may
// send (GET, HEAD, POST, PUT, DELETE, OPTIONS, PATCH; CONNECT, TRACE and
// TRACK it refuses to send), one space, a target in origin form ('/' then
// visible ASCII, as a browser sends it percent-encoded), one space,
// "HTTP/" DIGIT "." DIGIT, and the line's end: CR LF, or a bare LF.
#pragma once

#include <string_view>

namespace boardsim {

enum class RequestLineStart {
    No,     // these bytes cannot begin a request line
    Maybe,  // they could still: every byte so far fits, the line has not ended
    Yes,    // they begin with a whole request line, its line end included
};

// What a client's first bytes are. Only the bytes up to the one that
// decides are looked at; what follows a whole request line does not count.
RequestLineStart requestLineStart(std::string_view bytes);

// A whole line, without its line end (the control port's lines): any
// method, not only a browser's own (see the definition).
bool isHttpRequestLine(std::string_view line);

}  // namespace boardsim
