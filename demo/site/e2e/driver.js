// Loaded into the home page by "/?e2e=drive": takes steps from the demo site, performs
// them on the page's own controls (clicks, and text put into its fields with the input
// event typing fires) and reports what the page then shows. Never reaches into the
// page's script.
(function () {
  'use strict';

  const root = document.documentElement;
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  async function until(test, ms) {
    const end = Date.now() + ms;
    for (;;) {
      const v = test();
      if (v) return v;
      if (Date.now() > end) return null;
      await sleep(50);
    }
  }

  function frames(n) {
    return new Promise((resolve) => {
      const step = () => (n-- > 0 ? requestAnimationFrame(step) : resolve());
      step();
    });
  }

  function type(input, text) {
    input.focus();
    input.value = text;
    input.dispatchEvent(new Event('input', {bubbles: true}));
  }

  function titles() {
    return Array.from(document.querySelectorAll('#task-list .task-title')).map((t) => t.textContent);
  }

  function item(title) {
    return Array.from(document.querySelectorAll('#task-list .task'))
        .find((li) => li.querySelector('.task-title').textContent === title) || null;
  }

  function controlValue(name) {
    const cs = Array.from(document.querySelectorAll('[data-member="' + name + '"]'));
    if (cs.length === 0) return null;
    if (cs[0].type === 'checkbox') return cs[0].checked;
    if (cs[0].type === 'radio') {
      const on = cs.find((c) => c.checked);
      return on ? on.value : null;
    }
    return cs[0].value;
  }

  // Waits for a status line to leave "pending" after the action that set it.
  async function settled(line) {
    const started = line.dataset.state === 'pending';
    if (!started) return {started: false, state: line.dataset.state || '', text: line.textContent};
    await until(() => line.dataset.state !== 'pending', 15000);
    return {started: true, state: line.dataset.state || '', text: line.textContent};
  }

  // Every text the update line shows, in order, from the page's load on: a download's
  // progress passes too quickly to be caught by asking now and then.
  const updateTexts = [];
  const noteUpdate = () => {
    const text = $('fact-update').textContent;
    if (updateTexts[updateTexts.length - 1] !== text) updateTexts.push(text);
  };
  noteUpdate();
  new MutationObserver(noteUpdate).observe($('fact-update'), {childList: true, characterData: true, subtree: true});

  const steps = {
    async ready() {
      await until(() => ['ready', 'failed', 'outside'].indexOf(root.dataset.shell) >= 0, 30000);
      await until(() => !/正在读/.test($('summary').textContent), 10000);
      await document.fonts.ready;
      return {
        shell: root.dataset.shell || '',
        pill: $('shell-pill').textContent,
        version: $('fact-version').textContent,
        launch: $('fact-launch').textContent,
        update: $('fact-update').textContent,
        hotkey: controlValue('hotkey'),
        hotkey_state: $('hotkey-state').textContent,
        theme: root.getAttribute('data-theme'),
        cjk_font: document.fonts.check('16px "Noto Sans CJK SC"', '青柚盒'),
        titles: titles(),
        path: location.pathname + location.search,
        width: innerWidth,
        height: innerHeight,
      };
    },

    async setting(step) {
      const line = document.querySelector('[data-status="' + step.name + '"]');
      if (!line) return {error: 'no setting ' + step.name};
      line.dataset.state = '';
      if (step.name === 'hotkey') {
        type($('set-hotkey'), step.value);
        $('hotkey-save').click();
      } else if (step.name === 'close_main_action') {
        document.querySelector('input[name="close_main_action"][value="' + step.value + '"]').click();
      } else {
        const box = document.querySelector('[data-member="' + step.name + '"]');
        if (box.checked !== step.value) box.click();
      }
      const r = await settled(line);
      r.value = controlValue(step.name);
      r.hotkey_state = $('hotkey-state').textContent;
      return r;
    },

    async add_task(step) {
      const error = $('add-error');
      type($('add-title'), step.title);
      $('add-button').click();
      const shown = await until(() => item(step.title) || error.textContent, 10000);
      const li = item(step.title);
      return {
        added: !!li,
        error: error.textContent,
        titles: titles(),
        // What the title became in the page: text, never markup.
        title_html: li ? li.querySelector('.task-title').innerHTML : '',
        title_children: li ? li.querySelector('.task-title').children.length : -1,
        stray_elements: document.querySelectorAll('#task-list img, #task-list script, #task-list iframe').length,
        input: $('add-title').value,
        summary: $('summary').textContent,
        timed_out: !shown,
      };
    },

    async tick_task(step) {
      const li = item(step.title);
      if (!li) return {error: 'no task ' + step.title};
      const was = li.classList.contains('done');
      li.querySelector('.check').click();
      await until(() => {
        const now = item(step.title);
        return now && now !== li && now.classList.contains('done') !== was;
      }, 10000);
      const now = item(step.title);
      return {
        done: !!now && now.classList.contains('done'),
        checked: now ? now.querySelector('.check').getAttribute('aria-checked') : '',
        summary: $('summary').textContent,
        error: $('add-error').textContent,
      };
    },

    async remove_task(step) {
      const li = item(step.title);
      if (!li) return {error: 'no task ' + step.title};
      li.querySelector('.remove').click();
      await until(() => !item(step.title), 10000);
      return {removed: !item(step.title), titles: titles()};
    },

    async action(step) {
      const line = document.querySelector('[data-status="actions"]');
      line.dataset.state = '';
      document.querySelector('[data-action="' + step.name + '"]').click();
      return settled(line);
    },

    async theme(step) {
      if (root.getAttribute('data-theme') !== step.value) $('theme-toggle').click();
      if (document.activeElement) document.activeElement.blur();
      window.scrollTo(0, 0);
      await frames(3);
      return {theme: root.getAttribute('data-theme'), background: getComputedStyle(document.body).backgroundColor};
    },

    // The pet switch; the ball page then also reports every pose it draws to the site.
    async pet(step) {
      localStorage.setItem('cvl-e2e-poses', 'on');
      const box = $('set-pet');
      if (box.checked !== step.value) box.click();
      return {value: box.checked, stored: localStorage.getItem('cvl-demo-pet')};
    },

    // The ball page, which alone may, asks the shell for a system notification; it
    // hears of the step through the site's storage.
    async notify(step) {
      localStorage.setItem('cvl-e2e-notify', JSON.stringify({
        key: step.key,
        title: step.title,
        body: step.body || '',
        path: step.path,
        at: Date.now(),
      }));
      return {asked: true};
    },

    // The update line's texts so far, the one it shows now, and its hover text (the
    // last failure's message, when there is one).
    async update_seen() {
      const line = $('fact-update');
      return {texts: updateTexts.slice(), now: line.textContent, title: line.title};
    },

    // Nothing focused, nothing hovered by script: the page as it rests.
    async rest() {
      if (document.activeElement) document.activeElement.blur();
      window.scrollTo(0, 0);
      await frames(3);
      return {ok: true};
    },
  };

  async function loop() {
    for (;;) {
      let res;
      try {
        res = await fetch('/e2e/drive/next', {cache: 'no-store'});
      } catch (e) {
        await sleep(1000);
        continue;
      }
      if (res.status !== 200) {
        if (res.status !== 204) await sleep(1000);
        continue;
      }
      const message = await res.json();
      // Confirmed before it is performed: a step the site has since offered to another
      // page is left alone.
      let taken;
      try {
        taken = await fetch('/e2e/drive/take?id=' + message.id + '&hand=' + message.hand, {
          method: 'POST',
          cache: 'no-store',
        });
      } catch (e) {
        continue;
      }
      if (taken.status !== 200) continue;
      let result;
      try {
        const run = steps[message.step.do];
        result = run ? await run(message.step) : {error: 'unknown step ' + message.step.do};
      } catch (e) {
        result = {error: String(e)};
      }
      try {
        await fetch('/e2e/drive/done?id=' + message.id, {
          method: 'POST',
          headers: {'Content-Type': 'application/json'},
          body: JSON.stringify(result),
        });
      } catch (e) {
        // The test gives up on its own.
      }
      // A page about to go (its shell swapped for a new version) asks for nothing more:
      // a step handed to a page that is gone would wait out the site's time limit.
      if (message.step.last) return;
    }
  }
  loop();
})();
