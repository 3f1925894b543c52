{./inc/head.html}
<h1>Ml("Load saved settings")</h1>
<p>{?DisplayMsg?|Ml("Parameters are being changed.")}</p>
<p><a href="/start{?lang?_{lang}|}.html">Ml("Status")</a></p>
{./inc/foot.html}
