// Reads a WARC file (plain or gzip members) with warcio and prints one line per record:
//   <type> <target URI or -> block=<ok|BAD|-> payload=<ok|BAD|->
// A digest is checked against the bytes warcio read back: the block digest over the whole
// block, the payload digest over what follows the HTTP head (request and response records) or
// over the whole block (resource records); "-" when the record carries none. The last line is
// "records: N". Exits 1 when warcio cannot read the file through.
import { createReadStream } from "node:fs";
import { createHash } from "node:crypto";
import { WARCParser } from "warcio";

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
function base32(bytes) {
  let bits = 0, value = 0, out = "";
  for (const b of bytes) {
    value = (value << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += ALPHABET[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += ALPHABET[(value << (5 - bits)) & 31];
  while (out.length % 8) out += "=";
  return out;
}
const sha1 = (bytes) => "sha1:" + base32(createHash("sha1").update(bytes).digest());

function headEnd(block) {
  for (let i = 0; i + 1 < block.length; i++) {
    if (block[i] === 10 && block[i + 1] === 10) return i + 2;
    if (i + 3 < block.length && block[i] === 13 && block[i + 1] === 10 &&
        block[i + 2] === 13 && block[i + 3] === 10) return i + 4;
  }
  return -1;
}

function verdict(expected, bytes) {
  if (!expected) return "-";
  if (bytes === null) return "BAD";
  return sha1(bytes) === expected ? "ok" : "BAD";
}

const parser = new WARCParser(createReadStream(process.argv[2]), { parseHttp: false });
let count = 0;
for await (const record of parser) {
  const h = record.warcHeaders.headers;
  const block = await record.readFully(false);
  let payload = block;
  if (record.warcType === "request" || record.warcType === "response") {
    const end = headEnd(block);
    payload = end < 0 ? null : block.subarray(end);
  }
  const truncated = h.get("WARC-Truncated");
  console.log(
    `${record.warcType} ${record.warcTargetURI || "-"}` +
      ` block=${verdict(h.get("WARC-Block-Digest"), block)}` +
      ` payload=${verdict(h.get("WARC-Payload-Digest"), payload)}` +
      (truncated ? ` truncated=${truncated}` : ""));
  count++;
}
console.log(`records: ${count}`);
