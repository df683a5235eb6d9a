<?php
// The information server. getInfo hands out the answer, getInfoSignature its minisign signature,
// both kept beside this script in a folder named after the storage id:
//     <this folder>/<storage id>/info.json and info.json.minisig
// Both are made and signed off the server (tools/publish); this script sends their bytes
// unchanged and never writes anything.

const ACTIONS = [
    'getInfo' => ['info.json', 'application/json; charset=utf-8'],
    'getInfoSignature' => ['info.json.minisig', 'text/plain; charset=utf-8'],
];
// A storage id: groups of 8-4-4-4-12 lower-case hex digits joined by "-", the last character a
// letter g-z. Checked before the id becomes part of a path, so no request can name a file
// outside this folder.
const STORAGE_ID = '/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{11}[g-z]\z/';

// A new answer must reach the workstations at their next start, not when a cache expires, and
// a refusal is not kept in its place either: every answer says so.
header('Cache-Control: no-store');

function notFound(): void
{
    http_response_code(404);
    header('Content-Type: text/plain; charset=utf-8');
    exit;
}

// A launcher only ever sends GET (HEAD is answered as GET, without the body); any other method
// is refused as a missing answer is, whatever its query names.
if (!in_array($_SERVER['REQUEST_METHOD'] ?? null, ['GET', 'HEAD'], true)) {
    notFound();
}
$id = $_GET['id'] ?? null;
$action = $_GET['action'] ?? null;
if (!is_string($id) || !is_string($action) || !preg_match(STORAGE_ID, $id)
        || !array_key_exists($action, ACTIONS)) {
    notFound();
}
[$name, $type] = ACTIONS[$action];
// Only the storage's own folder and file, never what a link in their place points to: the
// file's real path must be the one named here.
$folder = realpath(__DIR__);
$path = $folder . '/' . $id . '/' . $name;
if ($folder === false || realpath($path) !== $path || !is_file($path)) {
    notFound();
}
$body = @file_get_contents($path);
if ($body === false) {
    notFound();
}
header('Content-Type: ' . $type);
header('Content-Length: ' . strlen($body));
echo $body;
