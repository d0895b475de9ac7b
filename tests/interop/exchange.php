<?php
// One exchange through PHP's SoapClient from the published WSDL, as a PHP
// developer would write it; stacks_test.py checks what it reports.
//
//   php exchange.php WSDL PORT 1.1|1.2 exchange TOPIC MESSAGE-JSON
//       subscribe, send MESSAGE, get it back, unsubscribe; a fault
//   php exchange.php WSDL PORT 1.1|1.2 wait TOKEN
//       wait in GetMessage on the session TOKEN
// Prints one JSON object: what each step answered, as PHP hands it over.

[$self, $wsdl, $port, $version, $mode] = $argv;

function client($wsdl, $port, $version) {
    return new SoapClient($wsdl, [
        'location' => "http://127.0.0.1:$port/",
        'soap_version' => $version === '1.2' ? SOAP_1_2 : SOAP_1_1,
        'cache_wsdl' => WSDL_CACHE_NONE,
        'exceptions' => true,
        'connection_timeout' => 10,
        // Not default_socket_timeout's 60 s: a GetMessage may take 10 minutes.
        'stream_context' => stream_context_create(['http' => ['timeout' => 660]]),
        'keep_alive' => true,
    ]);
}

function fault(SoapFault $f) {
    return ['faultcode' => $f->faultcode, 'faultstring' => $f->faultstring,
            'detail' => isset($f->detail)];
}

$soap = client($wsdl, $port, $version);
$out = [];

if ($mode === 'wait') {
    $token = $argv[5];
    try {
        $reply = $soap->GetMessage(['Request' => ['Token' => $token]]);
        $out['reply'] = isset($reply->Response) ? 'message' : 'empty';
    } catch (SoapFault $f) {
        $out['fault'] = fault($f);
    }
    echo json_encode($out), "\n";
    exit(0);
}

[, , , , , $topic, $messageJson] = $argv;
// A nil Request: the service reads the element and drops it.
$token = $soap->BeginSession(['Request' => null])->Response->Token;
$out['token'] = $token;
$message = json_decode($messageJson, true);
$out['subscribe'] = $soap->SubscribeTopic(
    ['Request' => ['Token' => $token, 'Topic' => $topic]])->Response->ErrorCode;

$request = $message;
$request['Token'] = $token;
if (isset($message['Payload'])) {
    // An xsd:any member: PHP writes an XSD_ANYXML value verbatim.
    $request['Payload'] = ['any' => new SoapVar($message['Payload'], XSD_ANYXML)];
}
$out['send'] = $soap->SendMessage(['Request' => $request])->Response->ErrorCode;

$got = $soap->GetMessage(['Request' => ['Token' => $token]])->Response;
$received = [];
foreach (['Token', 'Topic', 'ReplyTopic', 'Type', 'Priority', 'DeliveryMode', 'SessionId',
          'MessageId'] as $name) {
    $received[$name] = $got->$name ?? null;
}
$received['Payload'] = isset($got->Payload) ? ($got->Payload->any ?? null) : null;
$out['received'] = $received;

$out['unsubscribe'] = $soap->UnsubscribeTopic(
    ['Request' => ['Token' => $token, 'Topic' => $topic]])->Response->ErrorCode;
$soap->EndSession(['Request' => ['Token' => $token]]);
$out['ended'] = true;
try {
    $soap->EndSession(['Request' => ['Token' => $token]]);
} catch (SoapFault $f) {
    $out['fault'] = fault($f);
}
// The service closed the connection after the fault; the client goes on.
$again = $soap->BeginSession(['Request' => null])->Response->Token;
$soap->EndSession(['Request' => ['Token' => $again]]);
$out['after_fault'] = $again;
echo json_encode($out, JSON_UNESCAPED_UNICODE), "\n";
