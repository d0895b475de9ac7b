# Post-generation step for the published WSDL and schema (cmake -P, with -DIN=dir
# of the generated files -DOUT=dir to publish to). Only the description changes:
# the wire that the generated code reads and writes stays as it is. Every step
# fails the build when the generator's output no longer has the expected shape.

function(replace_once text_var from to what)
  string(FIND "${${text_var}}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name}: ${what}: the generated text has changed shape")
  endif()
  string(REPLACE "${from}" "${to}" replaced "${${text_var}}")
  set(${text_var} "${replaced}" PARENT_SCOPE)
endfunction()

foreach(name DispatcherProxy.wsdl ns1.xsd ns3.xsd)
  file(READ "${IN}/${name}" text)

  # soapcpp2 describes EndSession's memberless output wrapper as an element typed
  # "-ns1:EndSessionResponse" plus an empty complexType of the same name, which
  # clashes with the declared ns1:EndSessionResponse. The wire reply of
  # EndSession is an empty Body, so the output message has no part at all.
  string(REGEX REPLACE
    "[ \t]*<!-- operation response element and type -->[ \t\r\n]*<element name=\"[A-Za-z]+\" type=\"-ns1:[A-Za-z]+\"/>[ \t\r\n]*<complexType name=\"[A-Za-z]+\">[ \t\r\n]*<sequence>[ \t\r\n]*</sequence>[ \t\r\n]*</complexType>[ \t]*\n"
    "" text "${text}")
  if(text MATCHES "type=\"-")
    message(FATAL_ERROR "${name}: a wrapper type is still published")
  endif()

  # The top-level element of Payload's anonymous type is declared for the
  # reader's sake only; no message carries it, and JAX-WS code generation turns
  # it and the Payload member into two ObjectFactory methods of one name.
  string(REGEX REPLACE
    "[ \t]*<element name=\"LocalMessageType-Payload\" type=\"ns3:LocalMessageType-Payload\"/>[ \t]*\n"
    "" text "${text}")
  if(text MATCHES "<element name=\"LocalMessageType-Payload\"")
    message(FATAL_ERROR "${name}: the Payload type's element is still published")
  endif()

  # Nothing in the contract uses SOAP encoding; an import without a location
  # only sends schema compilers looking for it.
  string(REPLACE "    <import namespace=\"http://schemas.xmlsoap.org/soap/encoding/\"/>\n"
         "" text "${text}")
  # Nor does the ns3 schema use anything of ns1.
  string(REPLACE "    <import namespace=\"urn:oskavo:velmora:talvane:proxy:1\"/>\n"
         "" text "${text}")

  if(name STREQUAL "DispatcherProxy.wsdl")
    # BeginSession: the service runs it for an empty Body and also for an
    # ns1:BeginSession element (read, validated and dropped). Describing the
    # element gives every operation the same shape: stacks that always send the
    # operation's element (node-soap, Axis) send a valid one, and the Request
    # may be nil, so no stack has to make up a token.
    replace_once(text "<message name=\"BeginSession\">\n</message>"
      "<message name=\"BeginSession\">\n  <part name=\"Body\" element=\"ns1:BeginSession\"/>\n</message>"
      "BeginSession input")

    # Every message has at most one part, so parts= says nothing that the
    # message does not; naming a part that a message lacks (EndSession's empty
    # reply) makes PHP, wsimport and Mono refuse the whole document.
    string(REPLACE " parts=\"Body\"" "" text "${text}")

    # The endpoint reads SOAP 1.1 and SOAP 1.2 envelopes alike: publish a SOAP
    # 1.2 binding beside the 1.1 one, so that clients choose by binding
    # instead of rewriting the document.
    string(FIND "${text}" "<binding name=\"DispatcherProxy\"" from)
    string(FIND "${text}" "</binding>" to)
    if(from EQUAL -1 OR to EQUAL -1)
      message(FATAL_ERROR "${name}: no SOAP binding to copy")
    endif()
    math(EXPR length "${to} + 10 - ${from}")
    string(SUBSTRING "${text}" ${from} ${length} binding11)
    string(REPLACE "<SOAP:" "<SOAP12:" binding12 "${binding11}")
    string(REPLACE "<binding name=\"DispatcherProxy\"" "<binding name=\"DispatcherProxy12\""
           binding12 "${binding12}")
    replace_once(text "${binding11}" "${binding11}\n\n${binding12}" "SOAP 1.2 binding")
    replace_once(text "  xmlns:SOAP=\"http://schemas.xmlsoap.org/wsdl/soap/\"\n"
      "  xmlns:SOAP=\"http://schemas.xmlsoap.org/wsdl/soap/\"\n  xmlns:SOAP12=\"http://schemas.xmlsoap.org/wsdl/soap12/\"\n"
      "SOAP 1.2 namespace")
    replace_once(text "  <documentation>gSOAP 2.8.124 generated service definition</documentation>\n"
      "  <documentation>The Talvane endpoint of the local Velmora service host. It listens on 127.0.0.1, port 17008 or the first free one up to 17019: read the port from the registry value ZRP_DispatcherServicePort. A GetMessage reply may take 10 minutes.</documentation>\n"
      "service documentation")
    replace_once(text "    <SOAP:address location=\"http://127.0.0.1:17008/\"/>\n  </port>\n"
      "    <SOAP:address location=\"http://127.0.0.1:17008/\"/>\n  </port>\n  <port name=\"DispatcherProxy12\" binding=\"tns:DispatcherProxy12\">\n    <SOAP12:address location=\"http://127.0.0.1:17008/\"/>\n  </port>\n"
      "SOAP 1.2 port")
  else()
    # The stand-alone ns1 schema says where ns3 is, so that a validator can
    # load it on its own.
    string(REPLACE "<import namespace=\"urn:oskavo:velmora:talvane:contracts:1\"/>"
           "<import namespace=\"urn:oskavo:velmora:talvane:contracts:1\" schemaLocation=\"ns3.xsd\"/>"
           text "${text}")
  endif()

  file(WRITE "${OUT}/${name}" "${text}")
endforeach()
