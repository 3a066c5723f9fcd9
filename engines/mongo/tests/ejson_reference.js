// Reads canonical Extended JSON documents, one a line, from the file named
// by the first argument, and writes for each a line with the npm package's
// EJSON.stringify of it in relaxed and then canonical mode, tab-separated.
const { EJSON } = require('bson');
const fs = require('fs');
const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
for (const line of lines) {
  const value = EJSON.parse(line, { relaxed: false });
  const relaxed = EJSON.stringify(value, { relaxed: true });
  const canonical = EJSON.stringify(value, { relaxed: false });
  process.stdout.write(relaxed + '\t' + canonical + '\n');
}
