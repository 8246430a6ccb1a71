// Sign-in page: form, error block (escaped), session cookie, logout, and the integrity pins of its libraries.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { BASE, suite, login, screenshot } from './harness.mjs';

const state = suite({ before, after, beforeEach, afterEach });

test('login page shows the form without an error block and refuses empty fields', async () => {
    const { page, seen } = state;
    await page.goto(`${BASE}/login`);
    assert.equal(await page.title(), 'Login - Velarix Mail');
    assert.equal(await page.locator('.error-block').count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.name), 'username');
    assert.equal(await page.getAttribute('form', 'action'), '/login');
    assert.equal((await page.getAttribute('form', 'method')).toUpperCase(), 'POST');
    await page.click('button[type=submit]');
    assert.equal(page.url(), `${BASE}/login`);
    assert.equal(seen.requests.filter((r) => r.method() === 'POST').length, 0);
    // Both libraries ran and styled the page: the pinned hashes matched the served packages.
    assert.equal(await page.evaluate(() => typeof window.bootstrap), 'object');
    assert.equal(await page.locator('.bi-envelope-paper').evaluate((e) => getComputedStyle(e, '::before').fontFamily),
        'bootstrap-icons');
    assert.deepEqual(seen.errors, []);
    await page.waitForTimeout(700); // the card's entry animation
    await screenshot(page, 'login');
});

test('a wrong password comes back as the error block, and markup in the error stays text', async () => {
    const { page } = state;
    await page.goto(`${BASE}/login`);
    await page.fill('input[name=username]', 'alice');
    await page.fill('input[name=password]', 'wrong');
    await Promise.all([page.waitForURL(/\/login\?error=/), page.click('button[type=submit]')]);
    assert.equal((await page.textContent('.error-block')).trim(), 'Invalid username or password');
    assert.equal(await page.locator('.error-block .bi-exclamation-circle').count(), 1);
    await screenshot(page, 'login-error');

    const hostile = '<b id="injected">bold</b><img src=x onerror="document.title=\'pwned\'">';
    await page.goto(`${BASE}/login?error=${encodeURIComponent(hostile)}`);
    assert.equal((await page.textContent('.error-block')).trim(), hostile);
    assert.equal(await page.locator('#injected').count(), 0);
    assert.equal(await page.title(), 'Login - Velarix Mail');
});

test('signing in stores the session cookie and opens the mailbox; logout returns to the login page', async () => {
    const { page, context } = state;
    await login(page);
    assert.equal(await page.title(), 'Mailbox - Velarix Mail');
    const cookie = (await context.cookies(BASE)).find((c) => c.name === 'velarix-mail-session');
    assert.ok(cookie, 'session cookie stored over http://127.0.0.1');
    assert.equal(cookie.secure, true);
    await screenshot(page, 'after-login');
    await Promise.all([page.waitForURL(`${BASE}/login`), page.click('a[href="/logout"]')]);
    await page.goto(`${BASE}/`);
    assert.equal(page.url(), `${BASE}/login`);
});

test('a library whose bytes differ from the pinned hash is refused', async () => {
    const { page, context } = state;
    const here = path.dirname(fileURLToPath(import.meta.url));
    const genuine = fs.readFileSync(path.join(here, 'node_modules/bootstrap/dist/js/bootstrap.bundle.min.js'), 'utf8');
    await context.route('https://cdn.jsdelivr.net/npm/bootstrap@5.3.0/dist/js/bootstrap.bundle.min.js', (route) =>
        route.fulfill({ status: 200, body: genuine + '\nwindow.tampered = true;',
            headers: { 'content-type': 'application/javascript', 'access-control-allow-origin': '*' } }));
    await page.goto(`${BASE}/login`);
    assert.equal(await page.evaluate(() => typeof window.bootstrap), 'undefined');
    assert.equal(await page.evaluate(() => window.tampered), undefined);
});
