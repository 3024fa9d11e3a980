'use strict';
// The Node.js client module (clients/node) against mullwick on the simulator's built-in world:
// zoom.us and Google Chrome are meeting programs, Music is not.
//
//   node node_client_test.js CLIENT_DIR MULLWICK

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const [clientDir, binary] = process.argv.slice(2);
const mullwick = require(path.resolve(clientDir));

const env = { ...process.env, MULLWICK_AUDIO: 'sim' };
delete env.MULLWICK_SIM_WORLD;
// Deadlines for what must come: generous, as a sanitizer build on a busy machine may be slow.
const EVENT = 60000;

const start = (args = [], options = {}) =>
  mullwick.Mullwick.start({ program: binary, args, env, timeout: EVENT, startTimeout: EVENT, ...options });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Stops the process and waits until every thread of it has stopped: a signal takes effect in
// each thread a moment after kill returns.
async function stop(pid) {
  process.kill(pid, 'SIGSTOP');
  const deadline = Date.now() + EVENT;
  while (Date.now() < deadline) {
    const states = [];
    for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
      try {
        const stat = fs.readFileSync(`/proc/${pid}/task/${task}/stat`, 'utf8');
        states.push(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0]);
      } catch {
        // a thread that ended meanwhile
      }
    }
    if (states.length > 0 && states.every((state) => state === 'T' || state === 't')) return;
    await sleep(10);
  }
  throw new Error(`process ${pid} did not stop`);
}

const tests = {
  async holdDuckRestoreReleaseQuit() {
    const m = await start();
    const notices = [];
    m.on('notice', (line) => notices.push(line));
    assert.deepEqual(await m.hold(), { kind: 'holding', names: ['zoom.us', 'Google Chrome'], reason: '' });
    // A second hold while holding gets no answer of its own: the takeover stands.
    assert.equal((await m.hold()).kind, 'holding');
    await m.duck(0.3);
    const ducked = await m.status();
    assert.deepEqual([ducked.state, ducked.held, ducked.wanted, ducked.output], ['holding', 2, 0.3, 'Speakers']);
    await m.restore();
    assert.equal((await m.status()).wanted, 1);
    assert.equal(await m.release(), true);
    assert.deepEqual(m.holding, []);
    assert.equal((await m.status()).state, 'idle');
    assert.equal(await m.release(), false, 'nothing ran, so no released to wait for');
    assert.equal(await m.quit(), 0);
    assert.ok(notices.includes('holding zoom.us, Google Chrome'), notices.join(' | '));
    assert.ok(notices.includes('released'), notices.join(' | '));
  },

  async aHoldWithNothingToTakeWaitsAndSaysSoAgain() {
    const m = await start(['--only', 'nothing-plays-this']);
    assert.equal((await m.hold()).kind, 'waiting');
    assert.equal((await m.hold()).kind, 'waiting');
    assert.equal(await m.quit(), 0);
  },

  async callsMadeTogetherEachGetTheirOwnAnswer() {
    const m = await start();
    const [held, status] = await Promise.all([m.hold(), m.status()]);
    assert.equal(held.kind, 'holding');
    assert.equal(status.state, 'holding');
    assert.equal(await m.quit(), 0);
  },

  async aSlowReaderGetsEveryReplyWholeAndInOrder() {
    const m = await start();
    for (let i = 0; i < 3000; i += 1) await m.send('status');
    for (let i = 0; i < 3000; i += 1) {
      const line = await m.readLine();
      assert.equal(mullwick.parseStatus(line).state, 'idle', line);
      if (i % 50 === 0) await sleep(10);
    }
    assert.equal(await m.quit(), 0);
  },

  async aMissingProgramIsNotFound() {
    for (const program of ['/nonexistent/mullwick', 'no-such-mullwick-program']) {
      await assert.rejects(mullwick.Mullwick.start({ program, env }), mullwick.NotFound, program);
    }
  },

  async aMullwickThatCannotStartHasExited() {
    await assert.rejects(start(['--only'], { stderr: 'ignore' }), (error) => {
      assert.ok(error instanceof mullwick.Exited, String(error));
      assert.equal(error.code, 2);
      return true;
    });
  },

  async aMullwickThatDiesMidCallHasExited() {
    const m = await start();
    await m.hold();
    // Stopped, it cannot answer; killed while the call waits, it never will.
    await stop(m.child.pid);
    setTimeout(() => process.kill(m.child.pid, 'SIGKILL'), 500);
    await assert.rejects(m.status(), (error) => {
      assert.ok(error instanceof mullwick.Exited, String(error));
      assert.equal(error.signal, 'SIGKILL');
      return true;
    });
    await assert.rejects(m.duck(0.5), mullwick.Exited);
  },

  async aMullwickThatDoesNotAnswerInTimeAndThenDoes() {
    const m = await start();
    await stop(m.child.pid);
    await assert.rejects(m.status({ timeout: 500 }), mullwick.NotAnswering);
    process.kill(m.child.pid, 'SIGCONT');
    // The late answer to the call that gave up is not taken for this one's.
    await m.duck(0.5);
    assert.equal((await m.status()).wanted, 0.5);
    assert.equal(await m.quit(), 0);
  },
};

(async () => {
  let failed = 0;
  for (const [name, test] of Object.entries(tests)) {
    try {
      await test();
      console.log(`ok ${name}`);
    } catch (error) {
      failed += 1;
      console.log(`FAILED ${name}: ${error.stack || error}`);
    }
  }
  console.log(failed ? `${failed} failed` : 'all passed');
  process.exit(failed ? 1 : 0);
})();
