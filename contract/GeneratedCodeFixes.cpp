// Three thin wrappers around toolkit calls that the generated code makes, where
// the code that soapcpp2 2.8.124 generates reads or counts otherwise than this
// service's contract. CMakeLists.txt binds them in by renaming the call in the
// generated sources only (soap_begin_serve and soap_body_end_in in
// soapServer.cpp, soap_inliteral in soapC.cpp); this file, compiled without the
// renaming, calls the toolkit's own functions. Everything else stays generated.
#include "soapH.h"

namespace {

// soap_get's codes for the start of a tag, "<" and "</"; the runtime defines
// them only inside its own source.
constexpr soap_wchar kStartTag = static_cast<soap_wchar>(-2);
constexpr soap_wchar kEndTag = static_cast<soap_wchar>(-3);

/// Reads every element left in the Body, each as a whole, with the contract's
/// element reader (soap_getelement): a declared one is validated and dropped,
/// any other fails with SOAP_TAG_MISMATCH. Reaching the end of the Body is
/// success.
int readRemainingBody(struct soap* soap) {
    for (;;) {
        int type = 0;
        soap->error = SOAP_OK;
        if (soap_getelement(soap, nullptr, &type) == nullptr && soap->error != SOAP_OK) {
            break;
        }
    }
    if (soap->error == SOAP_NO_TAG) {
        soap->error = SOAP_OK;
    }
    return soap->error;
}

} // namespace

extern "C" {

/// Called by the generated soap_serve before each request. The generated loop
/// starts its countdown at max_keep_alive + 1 and so answers one request more
/// than the limit; ending keep-alive when the countdown stands at 1 makes the
/// hundredth request the last.
int talvane_begin_serve(struct soap* soap) {
    if (soap->max_keep_alive > 0 && soap->keep_alive == 1) {
        soap->keep_alive = 0;
    }
    return soap_begin_serve(soap);
}

/// Called by every generated serve function once its request is read. The
/// generated code reads the elements that follow the request element only in
/// SOAP 1.1 (soap_getindependent) and BeginSession's reads none, so a Body with
/// more in it failed with SOAP_END_TAG. Read them all, in both versions, before
/// the Body ends.
int talvane_body_end_in(struct soap* soap) {
    if (readRemainingBody(soap) != SOAP_OK) {
        return soap->error;
    }
    return soap_body_end_in(soap);
}

/// Reads the content of an ns3:Payload (its literal-XML member). The toolkit's
/// reader captures character data as the literal, and a CDATA section that
/// opens the content puts it into a state in which it reads on past the end of
/// the request and waits for the receive time-out. Here one element (after
/// optional white space) is captured as before; content that is character data
/// only, CDATA sections included, is consumed up to the closing tag and reads
/// as null; character data followed by an element is refused (SOAP_END_TAG).
char** talvane_inliteral(struct soap* soap, const char* tag, char** p) {
    if (soap_peek_element(soap) == SOAP_OK) {
        return soap_inliteral(soap, tag, p);
    }
    if (soap->error != SOAP_NO_TAG) {
        return nullptr;
    }
    for (;;) {
        const soap_wchar c = soap_get(soap);
        if (c == kEndTag) {
            soap_unget(soap, c); // the closing tag is the caller's to read
            soap->error = SOAP_NO_TAG;
            return nullptr;
        }
        if (c == kStartTag) {
            // Mixed content: the closing tag was expected after the text.
            soap->error = SOAP_END_TAG;
            return nullptr;
        }
        if (static_cast<int>(c) == EOF) {
            if (soap->error == SOAP_OK || soap->error == SOAP_NO_TAG) {
                soap->error = SOAP_EOF;
            }
            return nullptr;
        }
    }
}

} // extern "C"
