// Marks the bar entry of the current page: the longest matching target wins,
// the first of equals, so "/" marks the brand link.
(function () {
  function trim(p) {
    p = p.replace(/\/+$/, '');
    return p === '' ? '/' : p;
  }
  const path = trim(location.pathname);
  const links = document.querySelectorAll('#main-nav a[href]');
  let best = null;
  let bestLength = -1;
  for (let i = 0; i < links.length; i++) {
    const target = trim(links[i].getAttribute('href'));
    const match = target === '/' ? path === '/' : (path === target || path.indexOf(target + '/') === 0);
    if (match && target.length > bestLength) {
      best = links[i];
      bestLength = target.length;
    }
  }
  if (best) {
    best.classList.add('active');
    best.setAttribute('aria-current', 'page');
  }
})();
