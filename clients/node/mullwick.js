'use strict';
// Drive mullwick from a Node.js application (Node 18 or later, no dependencies): start it, hold
// the meeting programs, duck and restore them, let them go.
//
//   const { Mullwick } = require('./mullwick');
//   const mullwick = await Mullwick.start({ args: ['--only', 'zoom'] });
//   mullwick.on('notice', (line) => console.log(line));
//   const outcome = await mullwick.hold();   // { kind: 'holding', names: ['zoom.us'], reason: '' }
//   await mullwick.duck(0.25);
//   ...                                       // speak
//   await mullwick.restore();
//   await mullwick.release();
//   await mullwick.quit();
//
// Every call has a deadline (`timeout`, in milliseconds). A call that runs out of it rejects
// with NotAnswering, one whose mullwick has ended with Exited, and a mullwick that cannot be
// started with NotFound. Notices (an output device changed, a rebuilt takeover, a failed try)
// come as 'notice' events at any time and are never taken for the answer to another command.

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');

class MullwickError extends Error {
  constructor(message) {
    super(message);
    this.name = this.constructor.name;
  }
}
// The mullwick program is missing or cannot be run.
class NotFound extends MullwickError {}
// mullwick ended (or closed its output) while it was needed; `code` and `signal` say how.
class Exited extends MullwickError {
  constructor(message, code, signal) {
    super(message);
    this.code = code;
    this.signal = signal;
  }
}
// mullwick did not take a command or answer it within the deadline.
class NotAnswering extends MullwickError {}

// Reads "status STATE, gain G (wanted T), lowest L, peak in PI, peak out PO, output DEVICE".
function parseStatus(line) {
  const match = /^status (idle|waiting|holding (\d+)), gain (\S+) \(wanted (\S+)\), lowest (\S+), peak in (\S+), peak out (\S+), output (.*)$/s.exec(line);
  if (!match) throw new MullwickError(`not a status line: ${JSON.stringify(line)}`);
  return {
    state: match[1].split(' ')[0],
    held: match[2] ? Number(match[2]) : 0,
    gain: Number(match[3]),
    wanted: Number(match[4]),
    lowest: Number(match[5]),
    peakIn: Number(match[6]),
    peakOut: Number(match[7]),
    output: match[8],
    line,
  };
}

function isNotice(line) {
  return line === 'waiting' || line === 'released' || line.startsWith('holding ') ||
    line.startsWith('cannot ') || line.startsWith('output ');
}

class Mullwick extends EventEmitter {
  // Starts mullwick and resolves once it says "ready".
  static async start({ program = 'mullwick', args = [], env = process.env, timeout = 5000,
    startTimeout = 10000, stderr = 'inherit' } = {}) {
    const mullwick = new Mullwick(timeout);
    await mullwick._spawn(program, args, env, stderr, startTimeout);
    return mullwick;
  }

  constructor(timeout) {
    super();
    this.timeout = timeout;
    this.holding = [];       // names of the programs held now; empty when none
    this.output = null;      // the last output device named by a notice
    this.lastCannot = null;  // the reason of the last "cannot"
    this._lines = [];        // read and not yet taken
    this._waiters = [];      // calls waiting for a line
    this._pending = '';
    this._ended = false;
    this._statusSent = 0;
    this._statusSeen = 0;
    this._turn = Promise.resolve();  // calls that read wait for those before them
  }

  // Takes over the meeting programs; resolves to { kind, names, reason }, kind being
  // 'holding', 'waiting' or 'cannot'. A hold while holding gets no answer of its own, so a
  // status line follows every hold: whatever answer precedes it belongs to this hold, and none
  // means the takeover running already stands.
  hold({ timeout } = {}) {
    return this._inTurn(() => this._hold(this._deadline(timeout)));
  }

  async _hold(deadline) {
    await this.send('hold', deadline);
    const before = [];
    const status = await this._status(deadline, before);
    for (const line of before.reverse()) {
      if (line === 'waiting') return { kind: 'waiting', names: [], reason: '' };
      if (line.startsWith('cannot ')) return { kind: 'cannot', names: [], reason: line.slice(7) };
      if (line.startsWith('holding ')) return { kind: 'holding', names: [...this.holding], reason: '' };
    }
    if (status.state === 'holding') return { kind: 'holding', names: [...this.holding], reason: '' };
    return { kind: 'waiting', names: [], reason: '' };
  }

  // Falls to `level` (a linear gain, 0 ... 1) in one second. Not answered.
  duck(level = 0.25, { timeout } = {}) {
    return this.send(`duck ${Number(level)}`, this._deadline(timeout));
  }

  // Rises back to full gain in 1.5 seconds. Not answered.
  restore({ timeout } = {}) {
    return this.send('restore', this._deadline(timeout));
  }

  // The status line, read into its parts; restarts mullwick's meter window.
  status({ timeout } = {}) {
    return this._inTurn(() => this._status(this._deadline(timeout), []));
  }

  // Gives the programs back; waits for "released" when a takeover ran. Resolves to whether
  // one did.
  release({ timeout } = {}) {
    return this._inTurn(() => this._release(this._deadline(timeout)));
  }

  async _release(deadline) {
    await this.send('release', deadline);
    // Answered before the programs go back (0.08 s after the release).
    if ((await this._status(deadline, [])).state !== 'holding') return false;
    await this._waitFor((line) => line === 'released', deadline, 'released');
    return true;
  }

  // Gives the programs back and resolves to mullwick's exit status once it has ended.
  async quit({ timeout } = {}) {
    const deadline = this._deadline(timeout);
    if (!this._ended) {
      try {
        await this.send('quit', deadline);
      } catch (error) {
        if (!(error instanceof Exited)) throw error;
      }
    }
    const ended = await this._exitBy(deadline);
    if (!ended) throw new NotAnswering('mullwick did not end after quit');
    return this.child.exitCode;
  }

  // Ends mullwick at once (its guardian gives the programs back).
  async kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    await this._exited;
  }

  // Writes one command line by the deadline (Date.now() milliseconds).
  send(command, deadline = this._deadline()) {
    if (/[\r\n]/.test(command)) return Promise.reject(new TypeError('a command is one line'));
    if (this._ended || this.child.stdin.destroyed) {
      return Promise.reject(this._exitedError(`mullwick ended before it took ${JSON.stringify(command)}`));
    }
    if (command === 'status') this._statusSent += 1;
    return new Promise((resolve, reject) => {
      let done = false;
      const finish = (error) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        this.child.stdin.off('drain', drained);
        if (error) reject(error);
        else resolve();
      };
      const drained = () => finish();
      const timer = setTimeout(() => finish(new NotAnswering(`mullwick did not take ${JSON.stringify(command)} in time`)),
        Math.max(deadline - Date.now(), 0));
      // The callback comes once the line is handed to the pipe, or with an error once the pipe
      // is gone: a mullwick that reads nothing (stopped, hung) leaves it waiting, and the
      // deadline answers.
      this.child.stdin.write(`${command}\n`, (error) => {
        if (error) finish(this._exitedError(`mullwick ended before it took ${JSON.stringify(command)}`));
        else if (this.child.stdin.writableNeedDrain) this.child.stdin.once('drain', drained);
        else finish();
      });
    });
  }

  // The next line mullwick writes, by the deadline; rejects with Exited once its output ended.
  readLine({ timeout } = {}) {
    return this._inTurn(() => this._waitFor(() => true, this._deadline(timeout), 'a line'));
  }

  // Runs a call that reads once the calls before it are done, so that each takes its own lines.
  _inTurn(call) {
    const result = this._turn.then(call);
    this._turn = result.catch(() => {});
    return result;
  }

  _deadline(timeout) {
    return Date.now() + (timeout === undefined ? this.timeout : timeout);
  }

  _spawn(program, args, env, stderr, startTimeout) {
    return new Promise((resolve, reject) => {
      let started = false;
      this.child = spawn(program, args, { env, stdio: ['pipe', 'pipe', stderr] });
      this._exited = new Promise((done) => this.child.once('close', done));
      this.child.once('error', (error) => {
        this._ended = true;
        if (!started) reject(new NotFound(`cannot run ${JSON.stringify(program)}: ${error.code || error.message}`));
      });
      this.child.once('spawn', () => {
        started = true;
        this._waitFor((line) => line === 'ready', Date.now() + startTimeout, 'ready')
          .then(() => resolve())
          .catch(async (error) => {
            await this.kill();
            reject(error);
          });
      });
      this.child.stdout.setEncoding('utf8');
      this.child.stdout.on('data', (chunk) => this._take(chunk));
      this.child.stdout.on('close', () => {
        this._ended = true;
        this._wake();
      });
      // A write to a mullwick that has gone is answered through the call that made it.
      this.child.stdin.on('error', () => {});
    });
  }

  _take(chunk) {
    this._pending += chunk;
    let end;
    while ((end = this._pending.indexOf('\n')) >= 0) {
      const line = this._pending.slice(0, end);
      this._pending = this._pending.slice(end + 1);
      this._note(line);
      this._lines.push(line);
    }
    this._wake();
  }

  _note(line) {
    if (line.startsWith('holding ')) this.holding = line.slice(8).split(', ');
    else if (line === 'released' || line === 'waiting') this.holding = [];
    else if (line.startsWith('cannot ')) {
      this.holding = [];
      this.lastCannot = line.slice(7);
    } else if (line.startsWith('output ')) this.output = line.slice(7);
    if (isNotice(line)) this.emit('notice', line);
  }

  _wake() {
    const waiters = this._waiters;
    this._waiters = [];
    for (const wake of waiters) wake();
  }

  // The first line `accept` takes, reading every line before it.
  _waitFor(accept, deadline, what) {
    return new Promise((resolve, reject) => {
      let timer = null;
      const look = () => {
        while (this._lines.length > 0) {
          const line = this._lines.shift();
          if (accept(line)) {
            clearTimeout(timer);
            resolve(line);
            return;
          }
        }
        if (this._ended) {
          clearTimeout(timer);
          this._exited.then(() => reject(this._exitedError(`mullwick ended before ${JSON.stringify(what)}`)));
          return;
        }
        this._waiters.push(look);
      };
      timer = setTimeout(() => {
        this._waiters = this._waiters.filter((waiter) => waiter !== look);
        reject(new NotAnswering(`no ${JSON.stringify(what)} from mullwick in time`));
      }, Math.max(deadline - Date.now(), 0));
      look();
    });
  }

  // Sends status and reads up to its own answer (a status that an earlier call gave up on is
  // passed over); the lines before it go to `before`.
  async _status(deadline, before) {
    await this.send('status', deadline);
    const mine = this._statusSent;
    for (;;) {
      const line = await this._waitFor(() => true, deadline, 'status');
      if (!line.startsWith('status ')) {
        before.push(line);
        continue;
      }
      this._statusSeen += 1;
      if (this._statusSeen === mine) return parseStatus(line);
    }
  }

  async _exitBy(deadline) {
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(() => resolve(false), Math.max(deadline - Date.now(), 0));
    });
    const ended = await Promise.race([this._exited.then(() => true), late]);
    clearTimeout(timer);
    return ended;
  }

  _exitedError(message) {
    const { exitCode, signalCode } = this.child;
    if (exitCode !== null) message += ` (exit status ${exitCode})`;
    else if (signalCode !== null) message += ` (${signalCode})`;
    return new Exited(message, exitCode, signalCode);
  }
}

module.exports = { Mullwick, MullwickError, NotFound, Exited, NotAnswering, parseStatus };
