// The request dispatcher, written by hand in place of the generated one (which
// the build leaves out with WITH_NOSERVEREQUEST): the generated BeginSession
// serve function never reads the Body, so a Body that holds anything fails
// instead of being read by the contract's element reader.
#include "soapH.h"

namespace {

/// Reads every element left in the Body, each as a whole, with the contract's
/// element reader: a declared one is validated and dropped, any other fails
/// with SOAP_TAG_MISMATCH. Reaching the end of the Body is success.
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

extern "C" int soap_serve_request(struct soap* soap) {
    (void)soap_peek_element(soap);
    if (!soap_match_tag(soap, soap->tag, "ns1:GetMessage")) {
        return soap_serve___ns1__GetMessage(soap);
    }
    if (!soap_match_tag(soap, soap->tag, "ns1:SendMessage")) {
        return soap_serve___ns1__SendMessage(soap);
    }
    if (!soap_match_tag(soap, soap->tag, "ns1:SubscribeTopic")) {
        return soap_serve___ns1__SubscribeTopic(soap);
    }
    if (!soap_match_tag(soap, soap->tag, "ns1:UnsubscribeTopic")) {
        return soap_serve___ns1__UnsubscribeTopic(soap);
    }
    if (!soap_match_tag(soap, soap->tag, "ns1:EndSession")) {
        return soap_serve___ns1__EndSession(soap);
    }
    // BeginSession has no request element, so it takes every other request.
    if (readRemainingBody(soap) != SOAP_OK) {
        return soap->error;
    }
    return soap_serve___ns1__BeginSession(soap);
}
