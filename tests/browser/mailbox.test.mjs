// Mailbox page: list with unread rows and badges, reading a message, HTML bodies that must not run, moving and
// deleting, search, mark unread, and the dates of the list.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { BASE, suite, login, screenshot, idOf, query, pwnedRequests, newPage } from './harness.mjs';

const state = suite({ before, after, beforeEach, afterEach });

const row = (page, subject) => page.locator('#email-list .email-item', { hasText: subject });
const badge = (page, id) => page.locator(`#${id}`);

async function openFolder(page, folder) {
    // The page asks for the counts right after drawing the new list.
    const drawn = page.waitForRequest((r) => r.url().endsWith('api/mail/counts'));
    await page.click(`.sidebar .nav-link-item[data-folder="${folder}"]`);
    await drawn;
}

async function openMessage(page, subject) {
    const answer = page.waitForResponse((r) => r.url().endsWith('api/mail/read'));
    await row(page, subject).click();
    await answer;
    await page.waitForSelector('#reading-pane .reading-header');
}

async function clickToolbar(page, title, endpoint) {
    const answer = page.waitForResponse((r) => r.url().endsWith(endpoint));
    await page.click(`#reading-pane .reading-toolbar button[title="${title}"]`);
    await answer;
}

test('inbox lists newest first with unread rows and badges; opening a message marks it read', async () => {
    const { page } = state;
    await login(page);
    const subjects = await page.locator('#email-list .email-subject').allTextContents();
    assert.deepEqual(subjects, ['Quarterly <report> & numbers', 'HTML newsletter',
        '<img src=x onerror=fetch("/pwned-subject")>', 'Lunch plans']);
    assert.equal(await page.locator('#email-list .email-item.unread').count(), 2);
    await page.waitForFunction(() => document.getElementById('unread-count').textContent === '2');
    assert.equal(await badge(page, 'unread-count').isVisible(), true);
    assert.equal(await badge(page, 'trash-count').textContent(), '2');
    assert.equal(await badge(page, 'outbox-count').textContent(), '2');
    assert.equal(await badge(page, 'archive-count').isVisible(), false);
    assert.equal(await page.isVisible('#empty-trash-button'), false);
    assert.equal(await page.textContent('#reading-pane'), 'Select an email to read'
        + 'Choose a conversation from the list to view its contents.');

    await openMessage(page, 'Quarterly');
    assert.equal(await row(page, 'Quarterly').getAttribute('class'), 'email-item active');
    assert.equal(await page.textContent('.reading-subject'), 'Quarterly <report> & numbers');
    assert.equal(await page.textContent('.sender-name'), 'Bob <bob@partner.test>');
    assert.equal(await page.textContent('.avatar'), 'BO');
    assert.equal(await page.textContent('.recipient-line'), 'to: alice@example.test');
    // Plain text keeps its line breaks and runs of blanks.
    assert.equal(await page.innerText('.text-body'), 'Hello Alice,\n\nLine two   with spaces.');
    assert.doesNotMatch(await page.textContent('#reading-pane'), /null|undefined/);
    await page.waitForFunction(() => document.getElementById('unread-count').textContent === '1');
    assert.equal(query(`SELECT is_read FROM emails WHERE id = ${idOf('emails', 'report')}`)[0].is_read, 1);
    await screenshot(page, 'inbox-open');
});

test('server texts stay text and an HTML body runs nothing in its sandboxed frame', async () => {
    const { page, seen } = state;
    await login(page);
    assert.equal(await page.locator('#email-list img').count(), 0);
    assert.equal(await row(page, 'HTML newsletter').locator('.email-preview').textContent(), 'Hi there, the news.');

    await openMessage(page, 'onerror=fetch("/pwned-subject")');
    assert.equal(await page.textContent('.sender-name'), '<img src=x onerror=fetch("/pwned-sender")>@partner.test');
    assert.equal(await page.locator('#reading-pane img').count(), 0);

    await openMessage(page, 'HTML newsletter');
    const frame = page.locator('#reading-pane iframe.html-frame');
    assert.equal(await frame.getAttribute('sandbox'), '');
    const body = page.frameLocator('#reading-pane iframe.html-frame').locator('body');
    assert.equal((await body.innerText()).trim(), 'Hi there, the news.');
    await screenshot(page, 'inbox-html');
    await page.waitForTimeout(500);
    assert.deepEqual(pwnedRequests(seen), []);
    assert.ok(seen.console.some((line) => line.includes('sandboxed') && line.includes('allow-scripts')),
        'the browser reports the blocked script');
});

test('star, unstar, archive, delete, restore, delete permanently', async () => {
    const { page, seen } = state;
    await login(page);
    await openMessage(page, 'Lunch plans');
    await clickToolbar(page, 'Star', 'api/mail/move');
    await row(page, 'Lunch plans').waitFor({ state: 'detached' });
    await page.waitForSelector('#reading-pane .empty-state');
    assert.equal(query(`SELECT folder FROM emails WHERE id = ${idOf('emails', 'lunch')}`)[0].folder, 'starred');

    await openFolder(page, 'starred');
    await openMessage(page, 'Lunch plans');
    assert.equal(await page.locator('.reading-toolbar button[title="Unstar"] .bi-star-fill').count(), 1);
    await clickToolbar(page, 'Unstar', 'api/mail/move');
    await page.waitForSelector('text=No emails found in this folder');

    await openFolder(page, 'inbox');
    await openMessage(page, 'Lunch plans');
    await clickToolbar(page, 'Archive', 'api/mail/move');
    await openFolder(page, 'archive');
    await openMessage(page, 'Lunch plans');
    await clickToolbar(page, 'Delete', 'api/mail/move');
    const lunch = idOf('emails', 'lunch');
    assert.equal(query(`SELECT folder FROM emails WHERE id = ${lunch}`)[0].folder, 'trash');

    await openFolder(page, 'trash');
    await openMessage(page, 'Lunch plans');
    await clickToolbar(page, 'Restore to Inbox', 'api/mail/move');
    assert.equal(query(`SELECT folder FROM emails WHERE id = ${lunch}`)[0].folder, 'inbox');

    await openMessage(page, 'Old promo');
    await clickToolbar(page, 'Delete Permanently', 'api/mail/bulk-move');
    assert.ok(seen.dialogs.includes('Are you sure you want to delete this email permanently?'));
    await row(page, 'Old promo').waitFor({ state: 'detached' });
    assert.equal(query(`SELECT COUNT(*) AS n FROM emails WHERE subject = 'Old promo'`)[0].n, 0);
});

test('empty trash deletes every message of the trash after confirmation', async () => {
    const { page, seen } = state;
    await login(page);
    await openFolder(page, 'trash');
    assert.equal(await page.isVisible('#empty-trash-button'), true);
    const reload = page.waitForResponse((r) => r.url().includes('api/mail/list?folder=trash'));
    await page.click('#empty-trash-button');
    await reload;
    assert.ok(seen.dialogs.includes('Are you sure you want to permanently delete ALL emails in the Trash?'));
    await page.waitForSelector('text=No emails found in this folder');
    assert.equal(await page.isVisible('#empty-trash-button'), false);
    assert.equal(query(`SELECT COUNT(*) AS n FROM emails WHERE folder = 'trash'`)[0].n, 0);
});

test('search filters the loaded folder without a request, ignoring letter case', async () => {
    const { page, seen } = state;
    await login(page);
    const before = seen.requests.length;
    await page.fill('#search-input', 'LUNCH');
    assert.deepEqual(await page.locator('#email-list .email-subject').allTextContents(), ['Lunch plans']);
    await page.fill('#search-input', 'news');  // matches the HTML body as stored
    assert.deepEqual(await page.locator('#email-list .email-subject').allTextContents(), ['HTML newsletter']);
    await page.fill('#search-input', 'nothing-like-this');
    assert.equal(await page.textContent('#email-list'), 'No emails found in this folder');
    assert.equal(seen.requests.length, before);
});

test('mark as unread brings back the unread look and the badge', async () => {
    const { page } = state;
    await login(page);
    await page.waitForFunction(() => document.getElementById('unread-count').textContent === '2');
    await openMessage(page, 'Lunch plans');
    const reload = page.waitForResponse((r) => r.url().includes('api/mail/list'));
    await clickToolbar(page, 'Mark as Unread', 'api/mail/unread');
    await reload;
    await page.waitForSelector('#email-list .email-item.unread >> text=Lunch plans');
    assert.equal(await page.isVisible('#reading-pane .empty-state'), true);
    await page.waitForFunction(() => document.getElementById('unread-count').textContent === '3');
});

test('sent rows name the recipient and never look unread', async () => {
    const { page } = state;
    await login(page);
    await openFolder(page, 'sent');
    assert.equal(await page.textContent('#email-list .email-name-text'), 'To: friend@remote.test');
    assert.equal(await page.locator('#email-list .email-item.unread').count(), 0);
});

test('bulk selection: All follows the row boxes, and archive selected moves the ticked rows', async () => {
    const { page } = state;
    await login(page);
    assert.equal(await page.isVisible('#selection-toolbar'), false);
    const boxes = page.locator('#email-list .email-checkbox');
    await boxes.nth(0).check();
    assert.equal(await page.textContent('#selected-count'), '1 selected');
    assert.equal(await page.isVisible('#reading-pane .empty-state'), true, 'ticking does not open the message');
    await page.check('#select-all');
    assert.equal(await page.textContent('#selected-count'), '4 selected');
    await boxes.nth(3).uncheck();
    assert.equal(await page.isChecked('#select-all'), false);
    await boxes.nth(3).check();
    assert.equal(await page.isChecked('#select-all'), true);
    await boxes.nth(0).uncheck();
    await boxes.nth(1).uncheck();
    const answer = page.waitForResponse((r) => r.url().endsWith('api/mail/bulk-move'));
    await page.click('#archive-selected');
    const request = JSON.parse((await answer).request().postData());
    assert.deepEqual(request, { ids: [idOf('emails', 'evil'), idOf('emails', 'lunch')], folder: 'archive', from_folder: 'inbox' });
    await page.waitForFunction(() => document.querySelectorAll('#email-list .email-item').length === 2);
    assert.equal(await page.isVisible('#selection-toolbar'), false);
});

test('dates: within a day the time in the browser zone, then Yesterday, then month and day', async () => {
    const { browser } = state;
    const { page, context } = await newPage(browser, { timezoneId: 'Asia/Kolkata' });
    try {
        await login(page);
        const dates = await page.locator('#email-list .email-date').allTextContents();
        const received = query('SELECT received_at FROM emails WHERE folder = \'inbox\' ORDER BY received_at DESC')
            .map((r) => r.received_at);
        // Stored times are UTC; Kolkata is 5:30 ahead, so reading them as local time would show another hour.
        const expected = await page.evaluate((utc) => new Date(utc.replace(' ', 'T') + 'Z')
            .toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }), received[0]);
        assert.equal(dates[0], expected);
        assert.equal(dates[1], 'Yesterday');
        assert.match(dates[3], /^[A-Z][a-z]{2} \d{1,2}$/);
    } finally {
        await context.close();
    }
});

test('an expired session shows the load failure in the list', async () => {
    const { page, context } = state;
    await login(page);
    await context.clearCookies();
    await page.click('#refresh-button');
    await page.waitForSelector('#email-list >> text=Failed to load emails.');
    assert.equal(await page.locator('#email-list .bi-exclamation-triangle').count(), 1);
});
