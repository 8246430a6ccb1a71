// Relay settings dialog, and the narrow layouts: icon sidebar at 1200 px, drawer and bottom bar on a phone.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, login, screenshot, query, waitForDialog } from './harness.mjs';

const state = suite({ before, after, beforeEach, afterEach });

async function openSettings(page) {
    const answer = page.waitForResponse((r) => r.url().endsWith('api/mail/config'));
    await page.click('#settings-link');
    await answer;
    await page.waitForSelector('#mailConfigModal.show');
}

test('settings dialog shows the relay without its password and saving an empty password keeps it', async () => {
    const { page, seen } = state;
    query("INSERT OR REPLACE INTO mail_config VALUES ('smtp_user', 'relay-user'), ('smtp_pass', 'stored-secret')");
    await login(page, 'root');
    await openSettings(page);
    assert.equal(await page.inputValue('#smtp-host'), '127.0.0.1');
    assert.equal(await page.inputValue('#smtp-port'), '2525');
    assert.equal(await page.inputValue('#smtp-user'), 'relay-user');
    assert.equal(await page.inputValue('#smtp-pass'), '');
    await page.fill('#smtp-host', 'smtp.relay.test');
    await page.fill('#smtp-port', '587');
    const saved = page.waitForResponse((r) => r.url().endsWith('api/mail/config') && r.request().method() === 'POST');
    await page.click('#save-config-button');
    const body = JSON.parse((await saved).request().postData());
    assert.deepEqual(body, { smtp_host: 'smtp.relay.test', smtp_port: '587', smtp_user: 'relay-user', smtp_pass: '' });
    await page.waitForSelector('#mailConfigModal', { state: 'hidden' });
    assert.deepEqual(seen.dialogs, ['Mail settings saved']);
    const settings = Object.fromEntries(query('SELECT key, value FROM mail_config').map((r) => [r.key, r.value]));
    assert.deepEqual(settings, { smtp_host: 'smtp.relay.test', smtp_port: '587', smtp_user: 'relay-user', smtp_pass: 'stored-secret' });
});

test('a user other than root gets an empty dialog and the refusal on save', async () => {
    const { page, seen } = state;
    await login(page, 'alice');
    await openSettings(page);
    assert.equal(await page.inputValue('#smtp-host'), '');
    assert.equal(await page.inputValue('#smtp-port'), '587');
    const saved = page.waitForResponse((r) => r.url().endsWith('api/mail/config') && r.request().method() === 'POST');
    await page.click('#save-config-button');
    await saved;
    await waitForDialog(seen);
    assert.deepEqual(seen.dialogs, ['Error: Permission denied']);
    assert.equal(await page.isVisible('#mailConfigModal'), true);
});

test('at 1200 px the sidebar shrinks to icons', async () => {
    const { page } = state;
    await page.setViewportSize({ width: 1100, height: 800 });
    await login(page);
    const sidebar = await page.locator('#sidebar').boundingBox();
    assert.equal(sidebar.width, 70);
    assert.equal(await page.isVisible('.sidebar .nav-label >> nth=0'), false);
    assert.equal(await page.isVisible('#unread-count'), false);
    const link = await page.locator('.sidebar .nav-link-item[data-folder="inbox"]').boundingBox();
    assert.deepEqual([link.width, link.height], [45, 45]);
    assert.equal(await page.isVisible('#bottom-bar'), false);
    await screenshot(page, 'narrow-1100');
});

test('on a phone the drawer and bottom bar replace the sidebar and a message replaces the list', async () => {
    const { page } = state;
    await page.setViewportSize({ width: 390, height: 844 });
    await login(page);
    assert.equal(await page.isVisible('#bottom-bar'), true);
    assert.deepEqual((await page.locator('#bottom-bar button > span:not(.badge)').allTextContents()),
        ['Inbox', 'Starred', 'Sent', 'Compose', 'More']);
    await page.waitForFunction(() => document.getElementById('mobile-unread-count').textContent === '2');
    assert.equal(await page.isVisible('#mobile-unread-count'), true);
    const closed = await page.locator('#sidebar').boundingBox();
    assert.ok(closed.x + closed.width <= 0, 'drawer starts off screen');
    assert.equal((await page.locator('#list-column').boundingBox()).width, 390);
    await screenshot(page, 'phone-list');

    await page.click('#mobile-more');
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().x === 0);
    assert.equal((await page.locator('#sidebar').boundingBox()).width, 270);
    assert.equal(await page.isVisible('#drawer-overlay'), true);
    assert.equal(await page.isVisible('.sidebar .nav-label >> text=Starred'), true);
    await screenshot(page, 'phone-drawer');
    await page.mouse.click(350, 400);  // the overlay, right of the drawer
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
    assert.equal(await page.isVisible('#drawer-overlay'), false);

    const read = page.waitForResponse((r) => r.url().endsWith('api/mail/read'));
    await page.locator('#email-list .email-item', { hasText: 'Quarterly' }).click();
    await read;
    assert.equal(await page.isVisible('#list-column'), false);
    assert.equal(await page.isVisible('.reading-toolbar button[title="Back"]'), true);
    await screenshot(page, 'phone-reading');
    await page.click('.reading-toolbar button[title="Back"]');
    assert.equal(await page.isVisible('#list-column'), true);

    const sent = page.waitForResponse((r) => r.url().includes('api/mail/list?folder=sent'));
    await page.click('#bottom-bar button[data-folder="sent"]');
    await sent;
    assert.equal(await page.getAttribute('#bottom-bar button[data-folder="sent"]', 'class'), 'active');
    assert.equal(await page.locator('#bottom-bar button.active').count(), 1);
    assert.equal(await page.getAttribute('.sidebar .nav-link-item[data-folder="sent"]', 'class'), 'nav-link-item active');

    await page.click('#mobile-compose');
    assert.equal(await page.isVisible('#compose-form'), true);
    assert.equal(await page.isVisible('#list-column'), false);
    await screenshot(page, 'phone-compose');
});
