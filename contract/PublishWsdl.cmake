# Post-generation step for the published WSDL and schema (cmake -P, with -DIN=dir
# of the generated files -DOUT=dir to publish to).
#
# soapcpp2 describes EndSession's memberless output wrapper as an element typed
# "-ns1:EndSessionResponse" plus an empty complexType of the same name, which
# clashes with the declared ns1:EndSessionResponse and which standard clients
# refuse. The wire reply of EndSession is an empty Body, so the output message
# has no part at all: drop the pair and let the binding name no parts.
foreach(name DispatcherProxy.wsdl ns1.xsd ns3.xsd)
  file(READ "${IN}/${name}" text)
  string(REGEX REPLACE
    "[ \t]*<!-- operation response element and type -->[ \t\r\n]*<element name=\"[A-Za-z]+\" type=\"-ns1:[A-Za-z]+\"/>[ \t\r\n]*<complexType name=\"[A-Za-z]+\">[ \t\r\n]*<sequence>[ \t\r\n]*</sequence>[ \t\r\n]*</complexType>[ \t]*\n"
    "" text "${text}")
  if(text MATCHES "type=\"-")
    message(FATAL_ERROR "${name}: a wrapper type is still published")
  endif()
  file(WRITE "${OUT}/${name}" "${text}")
endforeach()
