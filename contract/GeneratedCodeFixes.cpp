// Five thin wrappers around toolkit calls that the generated code makes, where
// the code that soapcpp2 2.8.124 generates reads or counts otherwise than this
// service's contract. CMakeLists.txt binds them in by renaming the call in the
// generated sources only (soap_begin_serve, soap_body_end_in, soap_end_recv and
// soap_send_fault in soapServer.cpp, soap_inliteral in soapC.cpp); this file, compiled without
// the renaming, calls the toolkit's own functions. Everything else stays
// generated.
#include "ConnectionTally.h"
#include "PluginCounters.h"
#include "RequestGuard.h"
#include "XmlText.h"
#include "soapH.h"

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

/// The namespace URI that `prefix` ("" for the default namespace) is bound to at
/// this point of the reading, by the declarations of the enclosing elements;
/// null when it is bound to none.
const char* boundNamespace(const struct soap* soap, std::string_view prefix) {
    for (const struct soap_nlist* np = soap->nlist; np != nullptr; np = np->next) {
        if (prefix != np->id) {
            continue;
        }
        if (np->index >= 0) {
            // Declared with a URI of the namespace table: the table holds it, and
            // `out` the text as it was read when it matched a pattern.
            const struct Namespace& entry =
                soap->local_namespaces != nullptr ? soap->local_namespaces[np->index] : soap->namespaces[np->index];
            return entry.out != nullptr ? entry.out : entry.ns;
        }
        return np->ns != nullptr && *np->ns != '\0' ? np->ns : nullptr;
    }
    return nullptr;
}

/// Whether a binding of an enclosing element is in scope, to which the
/// literal could refer.
bool enclosingBindingInScope(const struct soap* soap) {
    for (const struct soap_nlist* np = soap->nlist; np != nullptr; np = np->next) {
        // Bindings of the current level are the literal's own start tag's (the
        // toolkit drops them when the level closes); enclosing ones are below.
        if (np->level < soap->level && boundNamespace(soap, np->id) != nullptr) {
            return true;
        }
    }
    return false;
}

/// The prefix of a qualified name, "" for none.
std::string_view prefixOf(std::string_view name) {
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

/// The prefixes that `xml`, one element as the toolkit captured it, uses in its
/// element and attribute names without declaring them itself; "" stands for an
/// unprefixed element outside any default namespace declaration of its own.
/// Only markup is read: character data, the bulk of a payload, is skipped to
/// the next '<' at once.
std::set<std::string> undeclaredPrefixes(std::string_view xml) {
    std::set<std::string> undeclared;
    // The declarations in scope, innermost last, and per open element where its
    // own begin: the depth is the sender's choice, so a level costs one mark.
    std::vector<std::string_view> declarations;
    std::vector<size_t> marks; // per open element: declarations before it
    std::map<std::string_view, int> inScope;
    auto closeElement = [&]() {
        if (marks.empty()) {
            return;
        }
        for (size_t d = marks.back(); d < declarations.size(); ++d) {
            --inScope[declarations[d]];
        }
        declarations.resize(marks.back());
        marks.pop_back();
    };
    constexpr std::string_view kBlank = " \t\r\n";
    std::vector<std::string_view> used;
    size_t i = 0;
    while ((i = xml.find('<', i)) != std::string_view::npos) {
        if (xml.compare(i, 4, "<!--") == 0 || xml.compare(i, 9, "<![CDATA[") == 0 || xml.compare(i, 2, "<?") == 0) {
            const char* closer = xml[i + 1] == '?' ? "?>" : xml[i + 2] == '-' ? "-->" : "]]>";
            const size_t end = xml.find(closer, i);
            if (end == std::string_view::npos) {
                break;
            }
            i = end + std::strlen(closer);
            continue;
        }
        if (xml.compare(i, 2, "</") == 0) {
            closeElement();
            ++i;
            continue;
        }
        // A start tag: its name, then attributes up to "/>" or ">".
        size_t at = i + 1;
        const size_t nameEnd = xml.find_first_of(" \t\r\n/>", at);
        if (nameEnd == std::string_view::npos) {
            break;
        }
        used.assign(1, xml.substr(at, nameEnd - at));
        marks.push_back(declarations.size());
        at = nameEnd;
        bool empty = false;
        for (;;) {
            at = xml.find_first_not_of(kBlank, at);
            if (at == std::string_view::npos) {
                return undeclared;
            }
            if (xml[at] == '>' || xml.compare(at, 2, "/>") == 0) {
                empty = xml[at] == '/';
                break;
            }
            const size_t equals = xml.find('=', at);
            if (equals == std::string_view::npos) {
                return undeclared;
            }
            const std::string_view attribute = xml.substr(at, xml.find_first_of(" \t\r\n=", at) - at);
            const size_t quote = xml.find_first_of("\"'", equals);
            const size_t close = quote == std::string_view::npos ? quote : xml.find(xml[quote], quote + 1);
            if (close == std::string_view::npos) {
                return undeclared;
            }
            if (attribute == "xmlns" || attribute.compare(0, 6, "xmlns:") == 0) {
                declarations.push_back(attribute.size() == 5 ? std::string_view() : attribute.substr(6));
                ++inScope[declarations.back()];
            } else if (attribute.find(':') != std::string_view::npos) {
                used.push_back(attribute); // an unprefixed attribute is in no namespace
            }
            at = close + 1;
        }
        for (const std::string_view name : used) {
            const std::string_view prefix = prefixOf(name);
            if (prefix != "xml" && inScope[prefix] == 0) {
                undeclared.emplace(prefix);
            }
        }
        if (empty) {
            closeElement();
        }
        i = at;
    }
    return undeclared;
}

/// Declares on the captured element's start tag the namespaces that it uses but
/// that an enclosing element of the request declared: the literal leaves the
/// request, so it must carry its own bindings to mean the same.
void declareInheritedNamespaces(struct soap* soap, char** literal) {
    if (literal == nullptr || *literal == nullptr || **literal != '<' || !enclosingBindingInScope(soap)) {
        return;
    }
    const std::string_view xml(*literal);
    std::string declarations;
    for (const std::string& prefix : undeclaredPrefixes(xml)) {
        const char* uri = boundNamespace(soap, prefix);
        if (uri == nullptr) {
            continue;
        }
        declarations += prefix.empty() ? " xmlns=\"" : " xmlns:" + prefix + "=\"";
        xmltext::appendEscapedAttribute(declarations, uri);
        declarations += '"';
    }
    if (declarations.empty()) {
        return;
    }
    const size_t nameEnd = xml.find_first_of(" \t\r\n/>", 1);
    if (nameEnd == std::string_view::npos) {
        return;
    }
    std::string completed;
    completed.reserve(xml.size() + declarations.size());
    completed.append(xml.substr(0, nameEnd)).append(declarations).append(xml.substr(nameEnd));
    char* copy = soap_strdup(soap, completed.c_str());
    if (copy != nullptr) {
        *literal = copy;
    }
}

int refuseInvalidText(struct soap* soap) {
    pluginCounters().faults[slot(Fault::InvalidRequest)].add();
    return soap_sender_fault(soap, "Invalid request", nullptr);
}

} // namespace

extern "C" {

int talvane_send_fault(struct soap* soap);
int talvane_end_recv(struct soap* soap);

/// Called by the generated soap_serve before each request. The generated loop
/// starts its countdown at max_keep_alive + 1 and so answers one request more
/// than the limit; ending keep-alive when the countdown stands at 1 makes the
/// hundredth request the last.
int talvane_begin_serve(struct soap* soap) {
    const bool last = soap->max_keep_alive > 0 && soap->keep_alive == 1;
    if (last) {
        soap->keep_alive = 0;
    }
    noteRequestBegins(soap, last);
    resetRequestGuard(soap);
    // The toolkit's soap_begin_serve, step by step, so that its fault goes
    // through talvane_send_fault too.
    soap_begin(soap);
    if (soap_begin_recv(soap) || soap_envelope_begin_in(soap) || soap_recv_header(soap) || soap_body_begin_in(soap)) {
        if (soap->error < SOAP_STOP || requestRefused(soap)) {
            return talvane_send_fault(soap);
        }
        return soap_closesock(soap);
    }
    return SOAP_OK;
}

/// Sends the fault of a request that failed. When the request guard refused
/// it, the toolkit may since have replaced the guard's fault with a code of its
/// own that it answers with no reply at all (an end of input in the middle of a
/// tag; SOAP_POST while it reads the transport header): where the guard
/// refuses depends on how the bytes arrived and how many one read takes. The
/// guard's fault is put back. A request whose bytes are not text in its
/// encoding often fails in the toolkit first (a broken sequence swallows the
/// '<' after it): its fault says why, as when the request is read to the end.
int talvane_send_fault(struct soap* soap) {
    const bool allCame = requestBodyComplete(soap);
    if (requestRefused(soap)) {
        soap->error = refusalStatus(soap);
    } else if (soap->error != SOAP_FAULT && (soap->error != SOAP_EOF || allCame) && requestTextInvalid(soap)) {
        if (soap->version == 0) {
            soap_set_version(soap, requestSoapVersion(soap));
        }
        refuseInvalidText(soap);
    } else if (soap->error == SOAP_EOF && allCame) {
        // All of the body came and the XML did not end in it.
        if (soap->version == 0) {
            soap_set_version(soap, requestSoapVersion(soap));
        }
        pluginCounters().faults[slot(Fault::RefusedXmlPastBody)].add();
        soap_sender_fault(soap, "Request refused: the body ends before its XML does", nullptr);
    }
    // A fault before the toolkit has read the Envelope (a header line too
    // long) is still written in the request's version.
    if (soap->version == 0) {
        soap_set_version(soap, requestSoapVersion(soap));
    }
    return soap_send_fault(soap);
}

/// Called by every generated serve function after the Envelope's end: the
/// body is exactly its declared bytes, so what is left of them is read here,
/// before the operation runs.
int talvane_end_recv(struct soap* soap) {
    if (finishRequestBody(soap) != SOAP_OK) {
        return soap->error;
    }
    return soap_end_recv(soap);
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
    if (pipelinedRequest(soap)) {
        soap->keep_alive = 0;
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
/// The toolkit keeps only the captured element's own namespace declarations;
/// those it relies on from enclosing elements are added to its start tag.
char** talvane_inliteral(struct soap* soap, const char* tag, char** p) {
    if (soap_peek_element(soap) == SOAP_OK) {
        char** literal = soap_inliteral(soap, tag, p);
        declareInheritedNamespaces(soap, literal);
        return literal;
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
