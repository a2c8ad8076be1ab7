#!/usr/bin/env node
// Starts a service (the framework test host or molvan) on a free port,
// fetches its OpenAPI document in English and in Ukrainian, and checks both
// with a standard OpenAPI 3.0 validator.
// Usage: node validate-openapi.js <executable> [service name]
// The service name (its configuration and token file names) defaults to the
// executable's name without a "framework_" prefix.
'use strict';

const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const SwaggerParser = require('@apidevtools/swagger-parser');

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '0.0.0.0', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function get(port, target, language) {
  return new Promise((resolve, reject) => {
    const headers = { 'X-API-KEY': 'test-worker' };
    if (language) headers['Accept-Language'] = language;
    const request = http.get({ host: '127.0.0.1', port, path: target, headers }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, body }));
    });
    request.on('error', reject);
    request.setTimeout(10000, () => request.destroy(new Error('timed out')));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const exe = process.argv[2];
  if (!exe || !fs.existsSync(exe)) throw new Error(`service not found: ${exe}`);
  const service = process.argv[3] || path.basename(exe).replace(/^framework_/, '');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'openapi-'));
  const port = await freePort();
  // molvan also opens its event socket: a free port of its own.
  const extra = service === 'molvan' ? `  event_socket_port: ${await freePort()}\n` : '';
  fs.mkdirSync(path.join(dir, 'Norvel', 'Conf'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'Norvel', 'Conf', `${service}.yaml`),
    `main:\n  port: ${port}\n  whitelist: '127.0.0.1'\n  logfile: '${service}.log'\n${extra}`);
  // The key the checks send, as a token the service's token check knows.
  fs.writeFileSync(path.join(dir, 'Norvel', 'Conf', `${service}.json`),
    '{ "tokens" : { "test-admin" : { "role" : "administrator", "description" : "test", "created" : "01.01.2026", "expires" : 0 }, "test-worker" : { "role" : "worker", "description" : "test", "created" : "01.01.2026", "expires" : 0 } } }\r\n');
  const env = { PATH: process.env.PATH, ProgramData: dir, NORVEL_SYSTEMCTL: '/bin/true' };
  if (process.env.ASAN_OPTIONS) env.ASAN_OPTIONS = process.env.ASAN_OPTIONS;
  const host = spawn(exe, ['--run'], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const exited = new Promise((resolve) => host.on('exit', (code) => resolve(code)));
  let failed = false;
  try {
    for (const language of ['', 'uk-UA']) {
      let answer = null;
      for (let waited = 0; waited < 30000; waited += 100) {
        try {
          answer = await get(port, '/api/openapi.json', language);
          break;
        } catch (e) {
          await sleep(100);
        }
      }
      if (!answer || answer.status !== 200) throw new Error(`no OpenAPI document (${answer && answer.status})`);
      const document = JSON.parse(answer.body);
      await SwaggerParser.validate(document);
      console.log(`OpenAPI document of ${service} (${language || 'en'}) is valid: ` +
        `${Object.keys(document.paths).length} paths, OpenAPI ${document.openapi}`);
    }
  } catch (e) {
    console.error(`OpenAPI check failed: ${e.message}`);
    failed = true;
  } finally {
    host.kill('SIGTERM');
    const code = await exited;
    fs.rmSync(dir, { recursive: true, force: true });
    if (code !== 0) {
      console.error(`${service} exited with ${code}`);
      failed = true;
    }
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
