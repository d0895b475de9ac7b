-- wrk script: every request is the same SOAP 1.1 POST of one operation.
--   wrk ... -s soap_request.lua -- subscribe|send TOKEN
-- SendMessage goes to a topic with no subscriber, so nothing piles up.
local function envelope(body)
  return '<?xml version="1.0" encoding="UTF-8"?>\n'
    .. '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"'
    .. ' xmlns:ns1="urn:oskavo:velmora:talvane:proxy:1" xmlns:ns3="urn:oskavo:velmora:talvane:contracts:1">'
    .. '<s:Body>' .. body .. '</s:Body></s:Envelope>'
end

function init(args)
  local operation, token = args[1], args[2]
  local body
  if operation == "subscribe" then
    body = '<ns1:SubscribeTopic><ns1:Request><ns3:Token>' .. token .. '</ns3:Token>'
      .. '<ns3:Topic>bench.throughput</ns3:Topic></ns1:Request></ns1:SubscribeTopic>'
  else
    body = '<ns1:SendMessage><ns1:Request><ns3:Token>' .. token .. '</ns3:Token>'
      .. '<ns3:Topic>bench.nobody</ns3:Topic><ns3:ReplyTopic></ns3:ReplyTopic><ns3:Type>bench</ns3:Type>'
      .. '<ns3:Priority>4</ns3:Priority><ns3:MessageId>6b1f0c7e-2a4d-4f7e-9a51-0d3c8e6f9b21</ns3:MessageId>'
      .. '<ns3:Payload><p:Text xmlns:p="urn:oskavo:velmora:payload:1">' .. string.rep("x", 200)
      .. '</p:Text></ns3:Payload></ns1:Request></ns1:SendMessage>'
  end
  wrk.method = "POST"
  wrk.body = envelope(body)
  wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
  wrk.headers["SOAPAction"] = '""'
end
