// Starts s3rver (a second, independent S3 implementation that checks SigV4 signatures) on
// loopback with the stack's test key pair. The key pair comes from the environment
// (S3RVER_ACCESS_KEY_ID / S3RVER_SECRET_ACCESS_KEY) so that it never shows on a command line.
'use strict';
const path = require('path');
const S3rver = require('s3rver');
const AWSAccount = require('s3rver/lib/models/account');

const [port, directory] = process.argv.slice(2);
AWSAccount.DUMMY_ACCOUNT.createKeyPair(
  process.env.S3RVER_ACCESS_KEY_ID, process.env.S3RVER_SECRET_ACCESS_KEY);
const server = new S3rver({
  address: '127.0.0.1',
  port: Number(port),
  directory: path.resolve(directory),
  silent: true,
});
server.run().then(() => {
  process.stdout.write(`s3rver listening on 127.0.0.1:${port}\n`);
}, (err) => {
  process.stderr.write(`s3rver failed to start: ${err}\n`);
  process.exit(1);
});
for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, () => server.close().finally(() => process.exit(0)));
}
