// Triage page: label the images of one dataset by hand. Everything happens
// here in the browser; every change is written at once through /label/bulk
// and can be taken back through /label/undo.
(function () {
  'use strict';

  var CACHE_DATASET = '::cache';
  var UNDO_DEPTH = 50;
  var CONFIRM_SELECTION = 50;
  var DEFAULT_THRESHOLD = 0.7;
  var MESSAGE_MS = 5000;
  var CHUNK = 120;
  var DEFAULT_TILE = 260;
  var MIN_TILE = 140;
  var MAX_TILE = 640;
  var FULL_DELAY_MS = 300;
  var PRELOAD_FOCUS = 3;
  var PRELOAD_LIGHTBOX = 2;
  var LOOKAHEAD_PX = 600;
  var PREFS_KEY = 'triage.prefs';
  var FILTERS = ['untagged', 'petrified', 'partial', 'normal', 'all'];
  var SORTS = ['score_desc', 'score_asc', 'file', 'random'];
  var LABELS = ['petrified', 'partial', 'normal'];
  var KEY_LABELS = { '1': 'petrified', p: 'petrified', '2': 'partial', a: 'partial', '3': 'normal', n: 'normal', '0': '', x: '' };

  function $(id) { return document.getElementById(id); }

  // Page state: what the page shows and what it has sent.
  var S = {
    dataset: null,
    items: [],
    byFile: new Map(),
    view: [],
    stale: new Set(),
    filter: 'untagged',
    sort: 'score_desc',
    mode: 'grid',
    tile: DEFAULT_TILE,
    fit: 'contain',
    cursor: 0,
    selection: new Set(),
    anchor: null,
    undo: [],
    undoBusy: false,
    stats: null,
    rendered: 0,
    loadToken: 0,
    inFlight: 0,
    chain: Promise.resolve(),
    seed: (Date.now() % 65536) || 1
  };

  // View state: the elements drawn for the page state.
  var V = {
    cards: new Map(),
    cursorEl: null,
    sentinel: null,
    observer: null,
    lbOpen: false,
    lbFile: null,
    lbToken: 0,
    fullTimer: null,
    fullImg: null,
    returnFocus: null,
    focusFile: null,
    msgTimer: null
  };

  var prefs = {};

  // ---- formatting ----

  function isNum(v) { return typeof v === 'number' && isFinite(v); }
  function fmtInt(n) { return Number(n || 0).toLocaleString(); }
  function countWord(n, word) { return fmtInt(n) + ' ' + word + (n === 1 ? '' : 's'); }
  function fmtScore(v) { return isNum(v) ? v.toFixed(3) : '\u2014'; }
  function clamp(v, lo, hi) { return Math.max(lo, Math.min(hi, v)); }
  function cacheUrl(file) { return '/cache/' + encodeURIComponent(file); }
  function isScored(item) { return isNum(item.score); }
  function datasetTitle() { return S.dataset === CACHE_DATASET ? 'All cached images' : String(S.dataset); }

  // ---- preferences ----

  function readPrefs() {
    try {
      var v = JSON.parse(window.localStorage.getItem(PREFS_KEY));
      return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
    } catch (e) {
      return {};
    }
  }

  function savePrefs() {
    try {
      window.localStorage.setItem(PREFS_KEY, JSON.stringify({
        dataset: S.dataset,
        tile: S.tile,
        fit: S.fit,
        sort: S.sort,
        filter: S.filter,
        mode: S.mode,
        threshold: readThreshold()
      }));
    } catch (e) {
      // Private browsing or a full storage only loses the preferences.
    }
  }

  // ---- messages ----

  function showMessage(text, kind) {
    var el = $('msg');
    clearTimeout(V.msgTimer);
    V.msgTimer = null;
    el.textContent = text || '';
    el.className = 'msg' + (kind ? ' ' + kind : '');
    if (text && !kind) {
      V.msgTimer = setTimeout(function () {
        el.textContent = '';
        el.className = 'msg';
      }, MESSAGE_MS);
    }
  }

  // ---- requests ----

  function request(url, options) {
    return fetch(url, options).then(function (res) {
      return res.text().then(function (text) {
        var body = null;
        try { body = text ? JSON.parse(text) : null; } catch (e) { body = null; }
        if (!res.ok) {
          var message = body && typeof body === 'object' && typeof body.error === 'string' ? body.error : 'HTTP ' + res.status;
          throw new Error(message);
        }
        return body;
      });
    });
  }

  function postJson(url, payload) {
    return request(url, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(payload)
    });
  }

  // Writes and undos go out one at a time, in the order they were made, so
  // the label file ends with what the screen shows. A failed link does not
  // break the chain.
  function enqueue(task) {
    S.inFlight++;
    var run = S.chain.then(task);
    S.chain = run.then(function () {}, function () {});
    return run.then(function (v) {
      S.inFlight--;
      return v;
    }, function (e) {
      S.inFlight--;
      throw e;
    });
  }

  // ---- items and the view ----

  function toItem(raw) {
    function num(v) { return typeof v === 'number' ? v : null; }
    function txt(v) { return typeof v === 'string' ? v : null; }
    return {
      file: String(raw.file),
      id: txt(raw.id),
      title: txt(raw.title),
      referer: txt(raw.referer),
      score: num(raw.score),
      probe: num(raw.probe),
      clip: num(raw.clip),
      heuristic: num(raw.heuristic),
      region_score: num(raw.region_score),
      domain: txt(raw.domain),
      color_mode: txt(raw.color_mode),
      label: txt(raw.label)
    };
  }

  function byName(a, b) { return a.file < b.file ? -1 : a.file > b.file ? 1 : 0; }

  function sortView(view) {
    if (S.sort === 'score_desc' || S.sort === 'score_asc') {
      var dir = S.sort === 'score_desc' ? -1 : 1;
      view.sort(function (a, b) {
        var sa = isScored(a), sb = isScored(b);
        if (sa !== sb) return sa ? -1 : 1;
        if (sa && a.score !== b.score) return dir * (a.score - b.score);
        return byName(a, b);
      });
    } else if (S.sort === 'file') {
      view.sort(byName);
    } else if (S.sort === 'random') {
      // Seeded, so the order stays put while the user works.
      var s = (S.seed >>> 0) || 1;
      for (var i = view.length - 1; i >= 1; i--) {
        s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
        var j = s % (i + 1);
        var t = view[i];
        view[i] = view[j];
        view[j] = t;
      }
    }
  }

  function passesFilter(item) {
    if (S.filter === 'all') return true;
    if (S.filter === 'untagged') return item.label == null;
    return item.label === S.filter;
  }

  // Labelling never calls this: changed cards stay where they are until the
  // user refreshes, so nothing jumps under the cursor.
  function buildView(keepItem) {
    var view = S.items.filter(passesFilter);
    sortView(view);
    S.view = view;
    S.stale.clear();
    updateStale();
    var cursor = S.cursor;
    if (keepItem) {
      var at = view.indexOf(keepItem);
      if (at >= 0) cursor = at;
    }
    S.cursor = clamp(cursor, 0, Math.max(0, view.length - 1));
    renderGrid();
    renderFocus();
    if (V.lbOpen) renderLightbox();
  }

  function tally() {
    var c = { petrified: 0, partial: 0, normal: 0, untagged: 0, all: S.items.length };
    for (var i = 0; i < S.items.length; i++) {
      var l = S.items[i].label;
      if (LABELS.indexOf(l) >= 0) c[l]++;
      else c.untagged++;
    }
    return c;
  }

  function updateCounts() {
    var c = tally();
    FILTERS.forEach(function (k) { $('n-' + k).textContent = fmtInt(c[k]); });
    var labelled = c.petrified + c.partial + c.normal;
    $('progress-bar').style.width = (c.all ? (labelled / c.all) * 100 : 0) + '%';
    $('progress-txt').textContent = fmtInt(labelled) + ' / ' + fmtInt(c.all) + ' labeled';
  }

  function updateStale() {
    $('stale').hidden = S.stale.size === 0;
    $('stale-n').textContent = fmtInt(S.stale.size);
  }

  function emptyText() {
    if (S.dataset == null) return 'Pick a dataset above to start labeling.';
    if (!S.items.length) {
      return S.dataset === CACHE_DATASET
        ? 'No images have been downloaded yet. Run a search on the Scrape page first.'
        : 'This dataset has no items.';
    }
    if (S.filter === 'untagged') return 'Every image here is labeled. Use the tabs above to review a label, or pick another dataset.';
    return 'No images have this label yet.';
  }

  // ---- datasets ----

  function listDatasets() {
    return request('/label/datasets').then(function (data) {
      var list = data && Array.isArray(data.datasets) ? data.datasets : [];
      var picker = $('ds');
      picker.textContent = '';
      list.forEach(function (d) {
        var o = document.createElement('option');
        o.value = d.name;
        o.textContent = (d.title || d.name) + '  (' + fmtInt(d.count || 0) + ')';
        picker.appendChild(o);
      });
      if (!list.length) {
        showMessage('Nothing to label yet. Run a search on the Scrape page first.', 'warn');
        buildView();
        return;
      }
      var names = list.map(function (d) { return d.name; });
      var wanted = new URLSearchParams(window.location.search).get('dataset');
      var pick;
      if (wanted !== null && names.indexOf(wanted) >= 0) pick = wanted;
      else if (typeof prefs.dataset === 'string' && names.indexOf(prefs.dataset) >= 0) pick = prefs.dataset;
      else {
        var real = list.filter(function (d) { return !d.virtual; })[0];
        pick = (real || list[0]).name;
      }
      picker.value = pick;
      loadDataset(pick);
    }, function (err) {
      showMessage("Couldn't list datasets: " + err.message, 'err');
    });
  }

  function setAddressDataset(name) {
    try {
      var url = new URL(window.location.href);
      url.searchParams.set('dataset', name);
      window.history.replaceState(window.history.state, '', url.toString());
    } catch (e) {
      // The address only helps a reload come back here.
    }
  }

  function clearCards() {
    if (V.observer) V.observer.disconnect();
    V.sentinel = null;
    V.cards = new Map();
    V.cursorEl = null;
    S.rendered = 0;
    $('grid').textContent = '';
  }

  function loadDataset(name) {
    var token = ++S.loadToken;
    S.dataset = name;
    showMessage('Loading\u2026');
    clearCards();
    S.view = [];
    S.cursor = 0;
    S.selection.clear();
    S.anchor = null;
    updateSelection();
    setAddressDataset(name);
    return request('/label/scored?dataset=' + encodeURIComponent(name)).then(function (data) {
      if (token !== S.loadToken) return;
      var raw = data && Array.isArray(data.items) ? data.items : [];
      S.items = raw.filter(function (r) { return r && typeof r.file === 'string'; }).map(toItem);
      S.byFile = new Map(S.items.map(function (it) { return [it.file, it]; }));
      S.stats = data && data.score_stats && typeof data.score_stats === 'object' ? data.score_stats : null;
      S.cursor = 0;
      updateCounts();
      updateThresholdControls();
      buildView();
      var bad = data && typeof data.malformed_rows === 'number' ? data.malformed_rows : 0;
      if (bad > 0) showMessage(countWord(bad, 'unreadable row') + " in this dataset's metadata were skipped.", 'warn');
      else showMessage('');
    }, function (err) {
      if (token !== S.loadToken) return;
      S.items = [];
      S.byFile = new Map();
      S.stats = null;
      S.cursor = 0;
      updateCounts();
      updateThresholdControls();
      buildView();
      showMessage("Couldn't load dataset: " + err.message, 'err');
    });
  }

  // After an undo: the server's labels replace the shown ones; the view's
  // order and membership stay as they are.
  function reloadLabels() {
    var dataset = S.dataset;
    var token = S.loadToken;
    if (dataset == null) return Promise.resolve();
    return request('/label/scored?dataset=' + encodeURIComponent(dataset)).then(function (data) {
      if (dataset !== S.dataset || token !== S.loadToken) return;
      var fresh = new Map();
      (data && Array.isArray(data.items) ? data.items : []).forEach(function (r) {
        if (r && typeof r.file === 'string') fresh.set(r.file, typeof r.label === 'string' ? r.label : null);
      });
      S.items.forEach(function (it) {
        if (!fresh.has(it.file)) return;
        var l = fresh.get(it.file);
        if (l === it.label) return;
        it.label = l;
        S.stale.add(it.file);
        refreshCard(it);
      });
      afterLabelChange();
    });
  }

  // ---- grid ----

  function renderGrid() {
    clearGridOnly();
    var grid = $('grid');
    if (!S.view.length) {
      var p = document.createElement('p');
      p.className = 'empty-state';
      p.textContent = emptyText();
      grid.appendChild(p);
      return;
    }
    appendChunk();
    highlightCursor(false);
  }

  function clearGridOnly() {
    if (V.observer) V.observer.disconnect();
    V.sentinel = null;
    if (V.cursorEl) V.cursorEl.classList.remove('cursor');
    V.cursorEl = null;
    S.rendered = 0;
    $('grid').textContent = '';
  }

  function appendChunk() {
    var grid = $('grid');
    if (V.sentinel) {
      if (V.observer) V.observer.unobserve(V.sentinel);
      V.sentinel.remove();
    }
    var end = Math.min(S.view.length, S.rendered + CHUNK);
    var frag = document.createDocumentFragment();
    for (var i = S.rendered; i < end; i++) frag.appendChild(cardFor(S.view[i]));
    grid.appendChild(frag);
    S.rendered = end;
    if (S.rendered >= S.view.length) {
      V.sentinel = null;
      return;
    }
    var more = V.sentinel || document.createElement('div');
    more.className = 'more';
    more.textContent = fmtInt(S.rendered) + ' of ' + fmtInt(S.view.length) + ' shown \u2014 scroll for more';
    grid.appendChild(more);
    V.sentinel = more;
    watchSentinel(more);
  }

  function watchSentinel(el) {
    if (!('IntersectionObserver' in window)) return;
    if (!V.observer) {
      V.observer = new IntersectionObserver(function (entries) {
        entries.forEach(function (e) {
          if (e.isIntersecting && e.target === V.sentinel) appendChunk();
        });
      }, { rootMargin: '0px 0px ' + LOOKAHEAD_PX + 'px 0px' });
    }
    V.observer.observe(el);
  }

  function cardFor(item) {
    var card = V.cards.get(item.file);
    if (!card) {
      card = buildCard(item);
      V.cards.set(item.file, card);
    }
    updateCard(card, item);
    return card;
  }

  function buildCard(item) {
    var card = document.createElement('div');
    card.className = 'card';
    card.dataset.file = item.file;

    var img = document.createElement('img');
    img.className = 'shot';
    img.loading = 'lazy';
    img.decoding = 'async';
    img.alt = item.title || item.file;
    img.title = 'Click to enlarge \u00b7 Ctrl/Shift+click to select';
    img.addEventListener('error', function () {
      img.setAttribute('data-broken', '1');
      img.alt = 'missing from cache: ' + item.file;
    });
    img.src = cacheUrl(item.file);
    card.appendChild(img);

    var bar = document.createElement('div');
    bar.className = 'cbar';
    var score = document.createElement('span');
    score.className = 'score';
    bar.appendChild(score);
    var chips = document.createElement('span');
    chips.className = 'chips';
    bar.appendChild(chips);
    card.appendChild(bar);

    var btns = document.createElement('div');
    btns.className = 'cbtns';
    [['Petr', 'p', 'petrified', 'Label petrified (1)'],
      ['Part', 'a', 'partial', 'Label partial (2)'],
      ['Norm', 'n', 'normal', 'Label normal (3)'],
      ['\u2715', 'x', '', 'Clear label (0)']].forEach(function (b) {
      var btn = document.createElement('button');
      btn.type = 'button';
      btn.textContent = b[0];
      btn.className = b[1];
      btn.setAttribute('data-label', b[2]);
      btn.title = b[3];
      btns.appendChild(btn);
    });
    card.appendChild(btns);
    return card;
  }

  function scoreClass(item, threshold) {
    if (!isScored(item)) return '';
    return item.score >= threshold ? 'hi' : 'lo';
  }

  function setScore(el, item, threshold) {
    var cls = scoreClass(item, threshold);
    el.className = 'score' + (cls ? ' ' + cls : '');
  }

  function updateCard(card, item) {
    var score = card.querySelector('.score');
    score.textContent = isScored(item) ? fmtScore(item.score) : 'unscored';
    setScore(score, item, readThreshold());
    if (isScored(item)) {
      var tip = 'blended ' + fmtScore(item.score);
      if (isNum(item.probe)) tip += ' \u00b7 probe ' + fmtScore(item.probe);
      if (isNum(item.heuristic)) tip += ' \u00b7 heuristic ' + fmtScore(item.heuristic);
      score.title = tip;
    } else {
      score.title = 'this image has no vuzaviz score';
    }

    var chips = card.querySelector('.chips');
    chips.textContent = '';
    if (item.label) {
      var chip = document.createElement('span');
      chip.className = 'chip ' + item.label;
      chip.textContent = item.label.toUpperCase();
      chips.appendChild(chip);
    }
    if (item.color_mode === 'grayscale') {
      var gray = document.createElement('span');
      gray.className = 'chip gray';
      gray.textContent = 'GRAY';
      chips.appendChild(gray);
    }

    card.querySelectorAll('.cbtns button').forEach(function (b) {
      var l = b.getAttribute('data-label');
      if (l) b.setAttribute('aria-pressed', String(item.label === l));
    });
    card.classList.toggle('sel', S.selection.has(item.file));
    card.classList.toggle('stale', S.stale.has(item.file));
  }

  function refreshCard(item) {
    var card = V.cards.get(item.file);
    if (card) updateCard(card, item);
  }

  function highlightCursor(scroll) {
    if (V.cursorEl) V.cursorEl.classList.remove('cursor');
    V.cursorEl = null;
    var item = S.view[S.cursor];
    if (!item) return;
    while (S.rendered <= S.cursor && S.rendered < S.view.length) appendChunk();
    var card = V.cards.get(item.file);
    if (!card) return;
    card.classList.add('cursor');
    V.cursorEl = card;
    if (scroll && S.mode === 'grid' && !V.lbOpen) card.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  function gridColumns() {
    var cols = window.getComputedStyle($('grid')).gridTemplateColumns || '';
    var n = cols.split(' ').filter(function (c) { return c && c !== 'none'; }).length;
    return Math.max(1, n);
  }

  function preload(count) {
    for (var k = 1; k <= count; k++) {
      var next = S.view[S.cursor + k];
      if (!next) break;
      var im = new Image();
      im.src = cacheUrl(next.file);
    }
  }

  // ---- one by one ----

  function setPressed(container, label) {
    container.querySelectorAll('button[data-label]').forEach(function (b) {
      b.setAttribute('aria-pressed', String(b.getAttribute('data-label') === (label || '')));
    });
  }

  // Only web addresses become links: a referer is text from an image site,
  // and a javascript: or data: address would run in this page.
  function webAddress(text) {
    if (typeof text !== 'string' || text === '') return null;
    try {
      var url = new URL(text);
      return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
    } catch (e) {
      return null;
    }
  }

  function setSourceLink(el, referer) {
    var href = webAddress(referer);
    el.rel = 'noopener noreferrer';
    if (href) {
      el.href = href;
      el.hidden = false;
    } else {
      el.removeAttribute('href');
      el.hidden = true;
    }
  }

  function metaRows(item) {
    var rows = [['label', item.label || 'untagged']];
    if (isScored(item)) {
      rows.push(['score', fmtScore(item.score)]);
      if (isNum(item.probe)) rows.push(['probe', fmtScore(item.probe)]);
      if (isNum(item.heuristic)) rows.push(['heuristic', fmtScore(item.heuristic)]);
      if (isNum(item.clip)) rows.push(['clip', fmtScore(item.clip)]);
      if (isNum(item.region_score)) rows.push(['region', fmtScore(item.region_score)]);
    } else {
      rows.push(['score', 'unscored']);
    }
    if (item.domain) rows.push(['domain', item.domain]);
    if (item.color_mode) rows.push(['color', item.color_mode]);
    rows.push(['file', item.file]);
    return rows;
  }

  function renderFocus() {
    var on = S.mode === 'focus';
    $('focus').hidden = !on;
    $('grid').hidden = on;
    $('grid-tools').hidden = on;
    if (!on) return;
    var item = S.view[S.cursor];
    var img = $('focus-img');
    var empty = $('focus-empty');
    var actions = $('focus-actions');
    var meta = $('focus-meta');
    if (!item) {
      V.focusFile = null;
      img.hidden = true;
      img.removeAttribute('src');
      empty.hidden = false;
      empty.textContent = emptyText();
      $('focus-pos').textContent = '0 / 0';
      $('focus-title').textContent = '';
      meta.textContent = '';
      setSourceLink($('focus-src'), null);
      actions.querySelectorAll('button').forEach(function (b) {
        b.disabled = true;
        b.setAttribute('aria-pressed', 'false');
      });
      return;
    }
    actions.querySelectorAll('button').forEach(function (b) { b.disabled = false; });
    if (V.focusFile !== item.file) {
      V.focusFile = item.file;
      empty.hidden = true;
      img.hidden = false;
      img.alt = item.title || item.file;
      img.src = cacheUrl(item.file);
    }
    $('focus-pos').textContent = (S.cursor + 1) + ' / ' + S.view.length;
    $('focus-title').textContent = item.title || item.file;
    meta.textContent = '';
    metaRows(item).forEach(function (r) {
      var dt = document.createElement('dt');
      dt.textContent = r[0];
      var dd = document.createElement('dd');
      dd.textContent = r[1];
      meta.appendChild(dt);
      meta.appendChild(dd);
    });
    setSourceLink($('focus-src'), item.referer);
    setPressed(actions, item.label);
    preload(PRELOAD_FOCUS);
  }

  // ---- lightbox ----

  function cancelFull() {
    clearTimeout(V.fullTimer);
    V.fullTimer = null;
    if (V.fullImg) {
      V.fullImg.onload = null;
      V.fullImg.src = '';
      V.fullImg = null;
    }
  }

  function openLightbox() {
    if (V.lbOpen || !S.view[S.cursor]) return;
    V.returnFocus = document.activeElement;
    V.lbOpen = true;
    V.lbFile = null;
    $('lb').classList.add('open');
    document.body.style.overflow = 'hidden';
    renderLightbox();
    $('lb-close').focus();
  }

  function renderLightbox() {
    var item = S.view[S.cursor];
    if (!item) {
      closeLightbox();
      return;
    }
    var img = $('lb-img');
    if (V.lbFile !== item.file) {
      // A new image: show the cached copy now, the full resolution only once
      // the user has stayed on it, so paging quickly starts no downloads.
      V.lbFile = item.file;
      var token = ++V.lbToken;
      cancelFull();
      img.alt = item.title || item.file;
      img.src = cacheUrl(item.file);
      if (item.id) {
        var id = item.id;
        V.fullTimer = setTimeout(function () {
          V.fullTimer = null;
          if (token !== V.lbToken || !V.lbOpen) return;
          var full = new Image();
          full.onload = function () {
            if (token === V.lbToken && V.lbOpen) img.src = full.src;
          };
          full.src = '/full?id=' + encodeURIComponent(id);
          V.fullImg = full;
        }, FULL_DELAY_MS);
      }
      preload(PRELOAD_LIGHTBOX);
    }
    $('lb-title').textContent = item.title || item.file;
    $('lb-score').textContent = isScored(item) ? 'score ' + fmtScore(item.score) : 'unscored';
    $('lb-pos').textContent = (S.cursor + 1) + ' / ' + S.view.length;
    var chip = $('lb-label');
    chip.textContent = item.label || 'untagged';
    chip.className = 'chip' + (item.label ? ' ' + item.label : '');
    setSourceLink($('lb-src'), item.referer);
    setPressed($('lb-foot'), item.label);
  }

  function closeLightbox() {
    if (!V.lbOpen) return;
    V.lbOpen = false;
    V.lbToken++;
    V.lbFile = null;
    cancelFull();
    $('lb').classList.remove('open');
    $('lb-img').removeAttribute('src');
    document.body.style.overflow = '';
    if (S.mode === 'focus') renderFocus();
    else highlightCursor(true);
    var back = V.returnFocus;
    V.returnFocus = null;
    if (back && typeof back.focus === 'function' && document.contains(back)) back.focus();
  }

  // ---- moving and modes ----

  function move(step) {
    if (!S.view.length) return;
    S.cursor = clamp(S.cursor + step, 0, S.view.length - 1);
    if (V.lbOpen) renderLightbox();
    else if (S.mode === 'focus') renderFocus();
    else highlightCursor(true);
  }

  function setMode(mode) {
    S.mode = mode === 'focus' ? 'focus' : 'grid';
    $('mode-seg').querySelectorAll('button[data-mode]').forEach(function (b) {
      b.setAttribute('aria-pressed', String(b.getAttribute('data-mode') === S.mode));
    });
    S.cursor = clamp(S.cursor, 0, Math.max(0, S.view.length - 1));
    renderFocus();
    if (S.mode === 'grid') highlightCursor(true);
  }

  function setTile(value) {
    var n = parseInt(value, 10);
    if (!isFinite(n)) n = DEFAULT_TILE;
    n = clamp(n, MIN_TILE, MAX_TILE);
    S.tile = n;
    document.querySelector('.triage').style.setProperty('--tile', n + 'px');
    $('tile').value = String(n);
    $('tile-val').textContent = n + 'px';
  }

  function setFit(fit) {
    S.fit = fit === 'cover' ? 'cover' : 'contain';
    document.querySelector('.triage').style.setProperty('--shot', S.fit);
    $('fit-seg').querySelectorAll('button[data-fit]').forEach(function (b) {
      b.setAttribute('aria-pressed', String(b.getAttribute('data-fit') === S.fit));
    });
  }

  function setSort(sort) {
    S.sort = SORTS.indexOf(sort) >= 0 ? sort : 'score_desc';
    $('sort').value = S.sort;
  }

  function setFilter(key) {
    S.filter = FILTERS.indexOf(key) >= 0 ? key : 'untagged';
    document.querySelectorAll('.triage .tab').forEach(function (t) {
      t.setAttribute('aria-selected', String(t.getAttribute('data-key') === S.filter));
    });
  }

  function toggleHelp(show) {
    var help = $('help');
    var open = typeof show === 'boolean' ? show : help.hidden;
    help.hidden = !open;
    $('help-btn').setAttribute('aria-expanded', String(open));
  }

  // ---- selection ----

  function updateSelection() {
    V.cards.forEach(function (card, file) { card.classList.toggle('sel', S.selection.has(file)); });
    $('sel-bar').hidden = S.selection.size === 0;
    $('sel-n').textContent = fmtInt(S.selection.size);
  }

  function toggleSelect(item) {
    if (S.selection.has(item.file)) {
      S.selection.delete(item.file);
    } else {
      S.selection.add(item.file);
      S.anchor = item;
    }
    updateSelection();
  }

  function rangeSelect(item) {
    if (!S.anchor) {
      toggleSelect(item);
      return;
    }
    var a = S.view.indexOf(S.anchor);
    var b = S.view.indexOf(item);
    if (a < 0 || b < 0) return;
    for (var i = Math.min(a, b); i <= Math.max(a, b); i++) S.selection.add(S.view[i].file);
    updateSelection();
  }

  function selectAllShown() {
    S.view.forEach(function (it) { S.selection.add(it.file); });
    updateSelection();
  }

  function clearSelection() {
    S.selection.clear();
    S.anchor = null;
    updateSelection();
  }

  // ---- labelling ----

  function afterLabelChange() {
    updateCounts();
    updateStale();
    if (V.lbOpen) renderLightbox();
    else if (S.mode === 'focus') renderFocus();
  }

  // The screen changes first; the write follows in order. A failed write
  // puts back only what still shows its own value, so a later change queued
  // behind it keeps its label.
  function relabel(items, label, source) {
    var value = label ? label : null;
    var targets = items.filter(function (it) { return it.label !== value; });
    if (!targets.length) return Promise.resolve(null);
    var previous = new Map();
    targets.forEach(function (it) {
      previous.set(it, it.label);
      it.label = value;
      S.stale.add(it.file);
      refreshCard(it);
    });
    afterLabelChange();
    var payload = {
      files: targets.map(function (it) { return it.file; }),
      source: source || (targets.length > 1 ? 'triage-bulk' : 'triage')
    };
    if (value) payload.label = value;
    // The undo entry exists from the moment the write is queued, so an undo
    // pressed while it is in flight takes back this change, not an older one.
    var entry = { batch: null, count: targets.length, label: value, pending: true };
    pushUndo(entry);
    var write = enqueue(function () { return postJson('/label/bulk', payload); }).then(function (reply) {
      entry.pending = false;
      if (reply && reply.batch && reply.count > 0) {
        entry.batch = reply.batch;
        entry.count = reply.count;
        updateUndoButton();
        return reply.batch;
      }
      dropUndo(entry);
      return null;
    }, function (err) {
      entry.pending = false;
      dropUndo(entry);
      previous.forEach(function (was, it) {
        if (it.label !== value) return;
        it.label = was;
        refreshCard(it);
      });
      afterLabelChange();
      showMessage("Couldn't save \u2014 change undone: " + err.message, 'err');
      return null;
    });
    entry.settled = write;
    return write;
  }

  function pushUndo(entry) {
    S.undo.push(entry);
    if (S.undo.length > UNDO_DEPTH) S.undo.shift();
    updateUndoButton();
  }

  function dropUndo(entry) {
    var at = S.undo.indexOf(entry);
    if (at >= 0) S.undo.splice(at, 1);
    updateUndoButton();
  }

  function labelCurrent(label) {
    var item = S.view[S.cursor];
    if (!item) return;
    relabel([item], label);
    if (V.lbOpen || S.mode === 'focus') move(1);
  }

  function labelSelection(label) {
    var value = label ? label : null;
    var items = [];
    S.selection.forEach(function (file) {
      var it = S.byFile.get(file);
      if (it) items.push(it);
    });
    if (!items.length) return;
    if (items.length > CONFIRM_SELECTION) {
      var question = 'Label ' + countWord(items.length, 'selected image') + ' as "' + (value || 'cleared') + '"?' +
        '\n\nYou can reverse this with the Undo button.';
      if (!window.confirm(question)) return;
    }
    relabel(items, value, 'triage-select').then(function (batch) {
      var allCarry = items.every(function (it) { return it.label === value; });
      if (batch || allCarry) clearSelection();
    });
  }

  // ---- threshold ----

  function readThreshold() {
    var v = parseFloat($('thresh').value);
    return isFinite(v) ? v : DEFAULT_THRESHOLD;
  }

  function scoresUsable() {
    var s = S.stats;
    return !!s && s.scored > 0 && s.distinct > 1;
  }

  function showThreshold() {
    var text = readThreshold().toFixed(2);
    $('thresh-val').textContent = text;
    document.querySelectorAll('.triage .thresh-echo').forEach(function (el) { el.textContent = text; });
  }

  function rescoreCards() {
    var t = readThreshold();
    V.cards.forEach(function (card, file) {
      var item = S.byFile.get(file);
      if (item) setScore(card.querySelector('.score'), item, t);
    });
  }

  function scoreNote() {
    var s = S.stats;
    if (!s || !s.total) return '';
    if (S.dataset === CACHE_DATASET) {
      return 'These are all downloaded images, unscored. Label them by hand, or open an exported ' +
        'dataset to sort and bulk-label by score.';
    }
    if (!s.scored) {
      return 'None of these images carry a vuzaviz score, so there is nothing to sort or threshold by. ' +
        'Folders saved from the Scrape page look like this \u2014 label them by hand.';
    }
    if (s.distinct === 1) {
      return 'Every one of these ' + fmtInt(s.scored) + ' images has the same score ' +
        '(' + (isNum(s.min) ? s.min.toFixed(2) : '\u2014') + '), so the order is arbitrary and threshold actions are disabled.';
    }
    if (s.scored < s.total) {
      return fmtInt(s.total - s.scored) + ' of ' + fmtInt(s.total) + ' images were never ' +
        'scored; they sort last and threshold actions skip them.';
    }
    return '';
  }

  function updateThresholdControls() {
    var usable = scoresUsable();
    $('thresh').disabled = !usable;
    $('bulk-accept').disabled = !usable;
    $('bulk-reject').disabled = !usable;
    $('thresh-group').classList.toggle('off', !usable);
    var note = scoreNote();
    $('score-note').hidden = !note;
    $('score-note-text').textContent = note;
  }

  function thresholdAction(accept) {
    if (!scoresUsable()) {
      showMessage('This dataset has no usable scores \u2014 threshold actions are disabled.', 'warn');
      return;
    }
    var t = readThreshold();
    var label = accept ? 'petrified' : 'normal';
    var targets = S.items.filter(function (it) {
      return it.label == null && isScored(it) && (accept ? it.score >= t : it.score < t);
    });
    if (!targets.length) {
      showMessage('No unlabeled, scored images match that threshold.');
      return;
    }
    var question = 'Label ' + countWord(targets.length, 'unlabeled image') + ' as "' + label + '"?' +
      '\n\nDataset: ' + datasetTitle() + '\nThreshold: ' + t.toFixed(2) +
      '\n\nYou can reverse this with the Undo button.';
    if (!window.confirm(question)) return;
    $('bulk-accept').disabled = true;
    $('bulk-reject').disabled = true;
    showMessage('Saving ' + countWord(targets.length, 'label') + '\u2026');
    relabel(targets, label, 'triage-bulk').then(function (batch) {
      if (batch) showMessage('Labeled ' + countWord(targets.length, 'image') + ' "' + label + '". Undo is available.');
      updateThresholdControls();
    });
  }

  // ---- undo ----

  function updateUndoButton() {
    var b = $('undo');
    var n = S.undo.length;
    b.disabled = n === 0 || S.undoBusy;
    b.textContent = n > 1 ? 'Undo (' + n + ')' : 'Undo';
    if (n) {
      var top = S.undo[n - 1];
      b.title = 'Undo the last change: ' + countWord(top.count, 'image') + ' \u2192 ' + (top.label || 'cleared') + ' (Ctrl+Z)';
    } else {
      b.title = 'Nothing to undo';
    }
  }

  // The label refresh runs inside the queued task, so a write made meanwhile
  // is not overtaken by labels read before it. An entry whose write is still
  // in flight is undone once that write has answered; a write that failed or
  // changed nothing has already left the stack and is not undone.
  function undoLast() {
    if (S.undoBusy) return;
    var entry = S.undo[S.undo.length - 1];
    if (!entry) return;
    S.undoBusy = true;
    updateUndoButton();
    enqueue(function () {
      return Promise.resolve(entry.settled).then(function () {
        if (!entry.batch) return null;
        return postJson('/label/undo', { batch: entry.batch }).then(function (reply) {
          var at = S.undo.lastIndexOf(entry);
          if (at >= 0) S.undo.splice(at, 1);
          var restored = reply && typeof reply.restored === 'number' ? reply.restored : 0;
          showMessage('Undid ' + countWord(restored, 'label') + '.');
          return reloadLabels();
        });
      });
    }).catch(function (err) {
      showMessage('Undo failed: ' + err.message, 'err');
    }).then(function () {
      S.undoBusy = false;
      updateUndoButton();
    });
  }

  // ---- keyboard ----

  function isTyping(target) {
    if (!target || !target.tagName) return false;
    var tag = target.tagName;
    return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || target.isContentEditable;
  }

  function isControl(target) {
    return !!(target && target.closest && target.closest('button, a, summary, [role=tab]'));
  }

  function onKey(e) {
    if (isTyping(e.target)) return;
    var key = e.key;
    var lower = key && key.length === 1 ? key.toLowerCase() : key;
    var mod = e.ctrlKey || e.metaKey;

    if (key === 'Escape') {
      if (V.lbOpen) closeLightbox();
      else if (!$('help').hidden) toggleHelp(false);
      else if (S.selection.size) clearSelection();
      else return;
      e.preventDefault();
      return;
    }
    if (mod && !e.shiftKey && lower === 'z') {
      e.preventDefault();
      undoLast();
      return;
    }
    if (mod && lower === 'a') {
      if (S.mode === 'grid' && !V.lbOpen) {
        e.preventDefault();
        selectAllShown();
      }
      return;
    }
    if (mod || e.altKey) return;

    if (key === '?') {
      toggleHelp();
    } else if (key === 'ArrowRight' || lower === 'j') {
      move(1);
    } else if (key === 'ArrowLeft' || lower === 'k') {
      move(-1);
    } else if ((key === 'ArrowDown' || key === 'ArrowUp') && !V.lbOpen) {
      var step = S.mode === 'focus' ? 1 : gridColumns();
      move(key === 'ArrowDown' ? step : -step);
    } else if (lower === 'f' && !V.lbOpen) {
      setMode(S.mode === 'grid' ? 'focus' : 'grid');
      savePrefs();
    } else if (key === 'Enter' || key === ' ') {
      if (!V.lbOpen && isControl(e.target)) return;
      if (V.lbOpen) closeLightbox();
      else openLightbox();
    } else if (lower === 'u') {
      undoLast();
    } else if (Object.prototype.hasOwnProperty.call(KEY_LABELS, lower)) {
      if (S.selection.size && !V.lbOpen) labelSelection(KEY_LABELS[lower]);
      else labelCurrent(KEY_LABELS[lower]);
    } else {
      return;
    }
    e.preventDefault();
  }

  // ---- wiring ----

  function onGridClick(e) {
    var card = e.target.closest('.card');
    if (!card) return;
    var item = S.byFile.get(card.dataset.file);
    if (!item) return;
    var btn = e.target.closest('button[data-label]');
    if (btn) {
      relabel([item], btn.getAttribute('data-label'));
      return;
    }
    if (!e.target.closest('.shot')) return;
    var at = S.view.indexOf(item);
    if (at < 0) return;
    S.cursor = at;
    if (e.shiftKey || e.ctrlKey || e.metaKey) {
      e.preventDefault();
      if (e.shiftKey) rangeSelect(item);
      else toggleSelect(item);
      highlightCursor(false);
      return;
    }
    highlightCursor(false);
    openLightbox();
  }

  function onLabelButton(handler) {
    return function (e) {
      var btn = e.target.closest('button[data-label]');
      if (btn && !btn.disabled) handler(btn.getAttribute('data-label'));
    };
  }

  function wire() {
    $('ds').addEventListener('change', function (e) {
      loadDataset(e.target.value);
      savePrefs();
      e.target.blur();
    });
    $('reload').addEventListener('click', function () {
      if (S.dataset != null) loadDataset(S.dataset);
    });
    $('sort').addEventListener('change', function (e) {
      if (e.target.value === 'random') S.seed = (Math.imul(S.seed, 48271) + 11) >>> 0;
      setSort(e.target.value);
      buildView(S.view[S.cursor]);
      savePrefs();
      e.target.blur();
    });
    $('mode-seg').addEventListener('click', function (e) {
      var b = e.target.closest('button[data-mode]');
      if (!b) return;
      setMode(b.getAttribute('data-mode'));
      savePrefs();
    });
    $('fit-seg').addEventListener('click', function (e) {
      var b = e.target.closest('button[data-fit]');
      if (!b) return;
      setFit(b.getAttribute('data-fit'));
      savePrefs();
    });
    $('tile').addEventListener('input', function (e) {
      setTile(e.target.value);
      savePrefs();
    });
    $('help-btn').addEventListener('click', function () { toggleHelp(); });
    $('help-close').addEventListener('click', function () { toggleHelp(false); });
    document.querySelectorAll('.triage .tab').forEach(function (t) {
      t.addEventListener('click', function () {
        setFilter(t.getAttribute('data-key'));
        S.cursor = 0;
        buildView();
        savePrefs();
      });
    });
    $('thresh').addEventListener('input', function () {
      showThreshold();
      rescoreCards();
    });
    $('thresh').addEventListener('change', savePrefs);
    $('bulk-accept').addEventListener('click', function () { thresholdAction(true); });
    $('bulk-reject').addEventListener('click', function () { thresholdAction(false); });
    $('undo').addEventListener('click', undoLast);
    $('sel-bar').addEventListener('click', onLabelButton(labelSelection));
    $('sel-all').addEventListener('click', selectAllShown);
    $('sel-clear').addEventListener('click', clearSelection);
    $('refresh-view').addEventListener('click', function () { buildView(S.view[S.cursor]); });
    $('grid').addEventListener('click', onGridClick);
    $('focus-actions').addEventListener('click', onLabelButton(labelCurrent));
    $('focus-img').addEventListener('click', openLightbox);
    $('focus-img').addEventListener('error', function () {
      var file = V.focusFile;
      if (file == null) return;
      $('focus-img').hidden = true;
      var empty = $('focus-empty');
      empty.hidden = false;
      empty.textContent = 'This image is missing from the cache: ' + file;
    });
    $('focus-prev').addEventListener('click', function () { move(-1); });
    $('focus-next').addEventListener('click', function () { move(1); });
    $('lb-prev').addEventListener('click', function () { move(-1); });
    $('lb-next').addEventListener('click', function () { move(1); });
    $('lb-close').addEventListener('click', closeLightbox);
    $('lb-foot').addEventListener('click', onLabelButton(labelCurrent));
    $('lb').addEventListener('click', function (e) {
      if (e.target === $('lb') || e.target === $('lb-stage')) closeLightbox();
    });
    document.addEventListener('keydown', onKey);
    window.addEventListener('beforeunload', function (e) {
      if (S.inFlight > 0) {
        e.preventDefault();
        e.returnValue = '';
      }
    });
  }

  // Restoring the preferences does not write them back: the remembered
  // dataset must survive a start whose dataset list fails.
  function init() {
    prefs = readPrefs();
    setTile(prefs.tile);
    setFit(prefs.fit);
    setSort(prefs.sort);
    setFilter(prefs.filter);
    if (typeof prefs.threshold === 'number' && isFinite(prefs.threshold)) $('thresh').value = String(prefs.threshold);
    setMode(prefs.mode);
    updateUndoButton();
    wire();
    showThreshold();
    updateThresholdControls();
    buildView();
    listDatasets();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
