// Test harness for the browser tests: seeds the host panel and the mail store under the sandbox's private /home,
// starts the real build/velarix-mail, and opens pages in Debian's Chromium with the content-delivery URLs served
// from the npm packages of the pinned versions (so the pages' integrity hashes are checked against them).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, '..', '..');
export const BINARY = process.env.VX_BINARY || path.join(REPO, 'build', 'velarix-mail');
export const BASE = 'http://127.0.0.1:4031';
export const SCREENSHOTS = path.join(here, 'screenshots');
const HOME = '/home';
const PANEL = '/home/root/velarix';
const CONFIG = path.join(PANEL, 'config');
export const MAIL_DB = path.join(CONFIG, 'velarix-mail.db');
export const ATTACHMENTS_DIR = '/home/root/.velarix/mail/attachments';
// A relay that accepts connections and never answers, so queued rows stay "pending" during a test.
export const BLACKHOLE_RELAY_PORT = 2525;
const kServiceStartMs = 20000;

const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// ---- Sandbox, panel files and mail store ------------------------------------------------------------------

export function requireSandbox() {
    const mounts = fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n');
    const privateHome = mounts.some((line) => line.split(' ')[4] === HOME && line.includes(' - tmpfs '));
    if (!privateHome) throw new Error('browser tests must run inside scripts/run-in-sandbox (they wipe /home)');
    if (!fs.existsSync(BINARY)) throw new Error(`build ${BINARY} first`);
}

function resetHome() {
    for (const entry of fs.readdirSync(HOME)) fs.rmSync(path.join(HOME, entry), { recursive: true, force: true });
    fs.mkdirSync(CONFIG, { recursive: true });
    fs.mkdirSync(path.join(PANEL, 'users'), { recursive: true });
}

export function q(value) {
    if (value === null || value === undefined) return 'NULL';
    if (typeof value === 'number') return String(value);
    return "'" + String(value).replaceAll("'", "''") + "'";
}

export function sql(statements, db = MAIL_DB) {
    return execFileSync('sqlite3', ['-bail', '-json', db], { input: statements, encoding: 'utf8' });
}

export function query(statement) {
    const out = sql(statement).trim();
    return out ? JSON.parse(out) : [];
}

// The database's own time format, YYYY-MM-DD hh:mm:ss in UTC, `hoursAgo` before now.
export function storedTime(hoursAgo) {
    return new Date(Date.now() - hoursAgo * 3600 * 1000).toISOString().slice(0, 19).replace('T', ' ');
}

const SCHEMA = `
CREATE TABLE IF NOT EXISTS emails ( id INTEGER PRIMARY KEY AUTOINCREMENT, sender TEXT, recipient TEXT, subject TEXT,
  body TEXT, raw_content BLOB, received_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, is_read INTEGER DEFAULT 0,
  folder TEXT DEFAULT 'inbox', file_path TEXT );
CREATE TABLE IF NOT EXISTS outbox ( id INTEGER PRIMARY KEY AUTOINCREMENT, sender TEXT, recipient TEXT, cc TEXT,
  bcc TEXT, subject TEXT, body TEXT, attachment_paths TEXT, status TEXT DEFAULT 'pending', attempts INTEGER DEFAULT 0,
  last_error TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP );
CREATE TABLE IF NOT EXISTS mail_config ( key TEXT PRIMARY KEY, value TEXT );
CREATE TABLE IF NOT EXISTS mail_addresses ( address TEXT UNIQUE, domain TEXT, local_part TEXT, full_name TEXT,
  owner TEXT, created_at TEXT );
`;

export const USERS = { alice: 'alice-pass-1', root: 'root-pass-1' };

// The default mailbox: alice owns alice@example.test; rows are addressed so that she sees exactly these.
export const FIXTURE = {
    emails: [
        { key: 'report', sender: 'Bob <bob@partner.test>', subject: 'Quarterly <report> & numbers',
            body: 'Hello Alice,\n\nLine two   with spaces.', hoursAgo: 1, is_read: 0, folder: 'inbox' },
        { key: 'html', sender: 'carol@partner.test', subject: 'HTML newsletter',
            body: '<p>Hi <b>there</b>, the news.</p><script>fetch("/pwned-script")</script>'
                + '<img src="x" onerror="fetch(\'/pwned-onerror\')">',
            hoursAgo: 26, is_read: 0, folder: 'inbox' },
        { key: 'lunch', sender: 'dave@partner.test', subject: 'Lunch plans', body: 'See you at noon.',
            hoursAgo: 24 * 5, is_read: 1, folder: 'inbox' },
        { key: 'evil', sender: '<img src=x onerror=fetch("/pwned-sender")>@partner.test',
            subject: '<img src=x onerror=fetch("/pwned-subject")>', body: 'plain', hoursAgo: 30, is_read: 1, folder: 'inbox' },
        { key: 'promo', sender: 'promo@ads.test', subject: 'Old promo', body: 'Buy now', hoursAgo: 200, is_read: 1, folder: 'trash' },
        { key: 'spam', sender: 'spam@ads.test', subject: 'Spam offer', body: 'Cheap', hoursAgo: 210, is_read: 1, folder: 'trash' },
        { key: 'sentcopy', sender: 'alice@example.test', recipient: 'friend@remote.test', subject: 'Sent hello',
            body: 'Hi friend', hoursAgo: 3, is_read: 0, folder: 'sent' },
    ],
    outbox: [
        { key: 'pending', recipient: 'friend@remote.test', subject: 'Pending hello', body: 'waiting', status: 'pending',
            attempts: 0, last_error: '', hoursAgo: 2 },
        { key: 'failed', recipient: 'gone@remote.test', subject: 'Failed delivery', body: '<p>bounced</p>', status: 'failed',
            attempts: 3, last_error: '550 <mailbox> unavailable & gone', hoursAgo: 4 },
    ],
};

function seedStatements(fixture) {
    const lines = [SCHEMA];
    lines.push("INSERT INTO mail_addresses VALUES ('alice@example.test', 'example.test', 'alice', 'Alice', 'alice', '2026-01-01 00:00:00');");
    lines.push(`INSERT INTO mail_config VALUES ('smtp_host', '127.0.0.1'), ('smtp_port', '${BLACKHOLE_RELAY_PORT}');`);
    for (const e of fixture.emails) {
        lines.push('INSERT INTO emails (sender, recipient, subject, body, raw_content, received_at, is_read, folder, file_path) VALUES ('
            + [q(e.sender), q(e.recipient || 'alice@example.test'), q(e.subject), q(e.body), "''",
                q(storedTime(e.hoursAgo)), q(e.is_read), q(e.folder), "''"].join(', ') + ');');
    }
    for (const o of fixture.outbox) {
        lines.push('INSERT INTO outbox (sender, recipient, cc, bcc, subject, body, attachment_paths, status, attempts, last_error, created_at) VALUES ('
            + [q('alice@example.test'), q(o.recipient), "''", "''", q(o.subject), q(o.body), "'null'", q(o.status),
                q(o.attempts), q(o.last_error), q(storedTime(o.hoursAgo))].join(', ') + ');');
    }
    return lines.join('\n');
}

function seedPanel() {
    for (const [name, password] of Object.entries(USERS)) {
        fs.writeFileSync(path.join(PANEL, 'users', `${name}.json`), JSON.stringify({ password }));
    }
    fs.writeFileSync(path.join(CONFIG, 'serverconfig.json'), JSON.stringify({ hostname: 'mail.example.test' }));
    sql("CREATE TABLE Domains (key TEXT, value TEXT);"
        + "INSERT INTO Domains VALUES ('d0', '{\"Domain\":\"example.test\",\"Owner\":\"alice\",\"IsSubdomain\":false}');",
        path.join(CONFIG, 'domains.db'));
}

// Row id of a fixture email or queued item, by its key in FIXTURE.
export function idOf(table, key) {
    const source = table === 'emails' ? FIXTURE.emails : FIXTURE.outbox;
    const row = source.find((item) => item.key === key);
    return query(`SELECT id FROM ${table} WHERE subject = ${q(row.subject)}`)[0].id;
}

// ---- The service ------------------------------------------------------------------------------------------

function waitForPort(port, deadline) {
    return new Promise((resolve, reject) => {
        const attempt = () => {
            const socket = net.connect(port, '127.0.0.1');
            socket.once('connect', () => { socket.destroy(); resolve(); });
            socket.once('error', () => {
                socket.destroy();
                if (Date.now() > deadline) reject(new Error(`port ${port} not open`));
                else setTimeout(attempt, 50);
            });
        };
        attempt();
    });
}

export class Service {
    constructor() {
        this.log = [];
        this.proc = null;
        this.relaySockets = new Set();
    }

    async start(fixture = FIXTURE) {
        resetHome();
        seedPanel();
        sql(seedStatements(fixture));
        await this.startRelay();
        this.proc = spawn(BINARY, [], { stdio: ['ignore', 'ignore', 'pipe'] });
        this.proc.stderr.setEncoding('utf8');
        this.proc.stderr.on('data', (chunk) => this.log.push(...chunk.split('\n').filter(Boolean)));
        const exited = new Promise((_, reject) => this.proc.once('exit', (code) =>
            reject(new Error(`velarix-mail exited with ${code}:\n${this.log.join('\n')}`))));
        await Promise.race([waitForPort(4031, Date.now() + kServiceStartMs), exited]);
        exited.catch(() => {});
        return this;
    }

    startRelay() {
        this.relay = net.createServer((socket) => {
            this.relaySockets.add(socket);
            socket.on('error', () => {});
            socket.on('close', () => this.relaySockets.delete(socket));
        });
        return new Promise((resolve) => this.relay.listen(BLACKHOLE_RELAY_PORT, '127.0.0.1', resolve));
    }

    async stop() {
        if (this.proc && this.proc.exitCode === null) {
            const gone = new Promise((resolve) => this.proc.once('exit', resolve));
            this.proc.kill('SIGKILL');
            await gone;
        }
        for (const socket of this.relaySockets) socket.destroy();
        if (this.relay) await new Promise((resolve) => this.relay.close(resolve));
    }
}

// ---- The browser ------------------------------------------------------------------------------------------

const CONTENT_TYPES = { '.css': 'text/css', '.js': 'application/javascript', '.woff2': 'font/woff2', '.woff': 'font/woff',
    '.map': 'application/json' };

// https://cdn.jsdelivr.net/npm/<package>@<version>/<file> -> the installed package's file, when versions agree.
function cdnFile(url) {
    const match = /^\/npm\/((?:@[^/]+\/)?[^@/]+)@([^/]+)\/(.+)$/.exec(url.pathname);
    if (!match) return null;
    const [, name, version, file] = match;
    const root = path.join(here, 'node_modules', name);
    const installed = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8')).version;
    const target = path.resolve(root, file);
    if (installed !== version || !target.startsWith(root + path.sep) || !fs.existsSync(target)) return null;
    return target;
}

export async function launchBrowser() {
    return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
}

// A fresh context (own cookies) whose only outside hosts are the CDN, served locally, and a stubbed font service.
export async function newPage(browser, options = {}) {
    const context = await browser.newContext({ locale: 'en-US', ...options });
    const seen = { external: [], requests: [], console: [], errors: [], dialogs: [] };
    await context.route(/^https?:\/\/(?!127\.0\.0\.1:4031\/)/, async (route) => {
        const url = new URL(route.request().url());
        seen.external.push(url.href);
        if (url.host === 'cdn.jsdelivr.net') {
            const file = cdnFile(url);
            if (!file) return route.fulfill({ status: 404, body: 'not found' });
            return route.fulfill({ status: 200, body: fs.readFileSync(file),
                headers: { 'content-type': CONTENT_TYPES[path.extname(file)] || 'application/octet-stream',
                    'access-control-allow-origin': '*' } });
        }
        if (url.host === 'fonts.googleapis.com') {
            return route.fulfill({ status: 200, body: '/* fonts stubbed in tests */',
                headers: { 'content-type': 'text/css', 'access-control-allow-origin': '*' } });
        }
        return route.abort();
    });
    context.on('request', (request) => seen.requests.push(request));
    const page = await context.newPage();
    page.on('console', (message) => seen.console.push(`${message.type()}: ${message.text()}`));
    page.on('pageerror', (error) => seen.errors.push(String(error)));
    page.on('dialog', (dialog) => {
        seen.dialogs.push(dialog.message());
        dialog.accept();
    });
    return { context, page, seen };
}

export async function login(page, user = 'alice', password = USERS[user]) {
    await page.goto(`${BASE}/login`);
    await page.fill('input[name=username]', user);
    await page.fill('input[name=password]', password);
    // The first load ends with the sender addresses that the compose form offers.
    const addresses = page.waitForResponse((r) => r.url().endsWith('api/mail/addresses'));
    await Promise.all([page.waitForURL(`${BASE}/`), page.click('button[type=submit]')]);
    await addresses;
}

// Alerts are accepted as they come; this waits until `count` have been seen.
export async function waitForDialog(seen, count = 1, timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    while (seen.dialogs.length < count) {
        if (Date.now() > deadline) throw new Error(`no dialog; seen: ${JSON.stringify(seen.dialogs)}`);
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}

export async function screenshot(page, name) {
    fs.mkdirSync(SCREENSHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`) });
}

// Requests that only a script of a shown message (or an injected element) would make.
export function pwnedRequests(seen) {
    return seen.requests.map((request) => request.url()).filter((url) => url.includes('pwned'));
}

// Everything one test needs: a fresh service with the default mailbox, and a page.
export function suite(hooks) {
    const state = {};
    hooks.before(async () => {
        requireSandbox();
        state.browser = await launchBrowser();
    });
    hooks.after(async () => {
        if (state.browser) await state.browser.close();
    });
    hooks.beforeEach(async () => {
        state.service = await new Service().start();
        Object.assign(state, await newPage(state.browser));
    });
    hooks.afterEach(async () => {
        if (state.context) await state.context.close();
        if (state.service) await state.service.stop();
    });
    return state;
}
